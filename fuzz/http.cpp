// HTTP on the wire: the input is fed to the message reader in pieces whose
// sizes come from the input, as a request (first byte even) or as a
// response (odd); every message it completes is checked.
#include "net/httpwire.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool response = data[0] & 1;
    bool noBody = data[0] & 2;
    size_t piece = 1 + data[1] % 64;
    auto text = fuzz::asText(data + 2, size - 2);
    net::HttpReader r(response, noBody);
    std::string buf;
    size_t at = 0;
    int messages = 0;
    while (at < text.size() || !buf.empty()) {
        size_t n = std::min(piece, text.size() - at);
        buf.append(text.substr(at, n));
        at += n;
        size_t before = buf.size();
        auto st = r.feed(buf);
        if (!st) return 0;
        fuzz::check(buf.size() <= before, "the reader grew its input");
        if (r.done()) {
            fuzz::check(r.headDone(), "a message is done before its head");
            (void)r.head().get("Content-Length");
            if (!r.keepAlive() || ++messages > 16) return 0;
            r = net::HttpReader(response, noBody);
            continue;
        }
        if (n == 0 && buf.size() == before) break;
    }
    (void)r.eof();
    return 0;
}
