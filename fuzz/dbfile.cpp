// The database file loader: the input is the JSON inside the gzip stream
// (first byte 0) or the file as it stands (first byte 1). What loads is
// written (each write with a cache of its own) and loads again to the same
// content.
#include "common/file.hpp"
#include "store/content.hpp"
#include "store/dbfile.hpp"
#include "store/gzip.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static fuzz::ScratchRemover rm{fuzz::scratchPath(".db")};
    static fuzz::ScratchRemover rm2{fuzz::scratchPath(".db2")};
    static fuzz::ScratchRemover rm3{fuzz::scratchPath(".db2.0")};
    auto body = fuzz::asText(data + 1, size - 1);
    fuzz::writeFile(rm.path, (data[0] & 1) ? std::string(body) : fuzz::gzip(body));
    store::Content c;
    if (!store::readDatabaseFile(rm.path, c)) return 0;
    store::WriteCache cache;
    auto st = store::writeDatabaseFile(rm2.path, c, cache);
    if (!st) fuzz::failed("loaded content does not write: " + st.error().message());
    auto first = readFile(rm2.path);
    fuzz::check(bool(first), "the written database cannot be read");
    store::Content again;
    st = store::readDatabaseFile(rm2.path, again);
    if (!st) fuzz::failed("a written database does not load: " + st.error().message());
    // The second generation is the same file.
    store::WriteCache cache2;
    st = store::writeDatabaseFile(rm2.path, again, cache2);
    if (!st) fuzz::failed("reloaded content does not write: " + st.error().message());
    auto second = readFile(rm2.path);
    fuzz::check(bool(second), "the rewritten database cannot be read");
    auto a = gunzip(*first), b = gunzip(*second);
    fuzz::check(a && b && *a == *b, "a database does not load to the same content");
    return 0;
}
