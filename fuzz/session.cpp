// Session cookies and bearer tokens: arbitrary texts are decoded (first
// byte 0), or the input is a value's JSON that is encoded and decoded back
// (first byte 1), and the decoder must give back the same value; a token with
// one byte changed (first byte 2) must be refused.
#include "api/codec.hpp"
#include "common/json.hpp"
#include "support.hpp"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static api::SecureCodec codec(std::string(32, 'h'), std::string(32, 'b'));
    auto body = fuzz::asText(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)codec.decode("tavro-session", body);
            (void)api::base64URLDecode(body);
            break;
        case 1: {
            auto v = parseJSON(body);
            if (!v) break;
            auto enc = codec.encode("m", *v);
            if (!enc) break;
            auto dec = codec.decode("m", *enc);
            if (!dec) fuzz::failed("an encoded value does not decode: " + dec.error().message());
            // Texts that are not UTF-8 are carried with U+FFFD, as JSON writes them.
            auto want = parseJSON(toJSON(*v).value(), JsonReadOptions{.intNumbers = true});
            fuzz::check(want && *dec == *want, "a value does not decode to itself");
            break;
        }
        case 2: {
            if (body.size() < 2) break;
            auto enc = codec.encode("m", Value(std::string(body.substr(1))));
            if (!enc) break;
            std::string t = *enc;
            size_t at = uint8_t(body[0]) % t.size();
            char was = t[at];
            t[at] = was == 'A' ? 'B' : 'A';
            auto dec = codec.decode("m", t);
            // The last base64 group may carry unused bits.
            if (dec && at + 4 < t.size()) fuzz::failed("a changed token was accepted");
            break;
        }
    }
    return 0;
}
