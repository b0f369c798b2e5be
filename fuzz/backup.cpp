// The backup reader: the input is the schema encoding inside the gzip
// stream (first byte 0) or the file as it stands (first byte 1).
#include "store/backup.hpp"
#include "store/records_proto.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static fuzz::ScratchRemover rm{fuzz::scratchPath(".backup")};
    auto body = fuzz::asText(data + 1, size - 1);
    fuzz::writeFile(rm.path, (data[0] & 1) ? std::string(body) : fuzz::gzip(body));
    auto b = readBackup(rm.path);
    if (!b) return 0;
    // What was read encodes and decodes to the same record.
    std::string enc = encodeProto(*b);
    Backup again;
    auto st = decodeProto(enc, again);
    fuzz::check(bool(st), "an encoded backup does not decode");
    fuzz::check(encodeProto(again) == enc, "a backup does not decode to the same record");
    return 0;
}
