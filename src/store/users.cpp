/*
 * Lower-cases user IDs and makes random token texts, as two independent functions without shared
 * state.
 */
#include "store/users.hpp"

#include <openssl/rand.h>

#include <cstdint>

#include "common/utf8.hpp"

namespace tavro {

// Lower-cases a user ID (letters of the Latin, Greek and Cyrillic scripts).
std::string lowerUserID(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
            continue;
        }
        auto [r, n] = utf8::decode(s.substr(i));
        // A one-byte error result means a malformed byte, which is copied unchanged. The length
        // test keeps a real U+FFFD, three bytes long, out of this branch.
        if (r == utf8::kError && n == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        uint32_t l = r;
        // These ranges keep capitals 0x20 below their small letters, as with U+00C4 and U+00E4.
        // The multiplication sign U+00D7 and the unassigned U+03A2 lie inside them and are left
        // out.
        if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
            (r >= 0x410 && r <= 0x42F))
            l = r + 0x20;
        else if (r >= 0x400 && r <= 0x40F)
            l = r + 0x50;
        else if (((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) && r % 2 == 0)
            l = r + 1;
        else if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) && r % 2 == 1)
            l = r + 1;
        utf8::append(out, l);
        i += n;
    }
    return out;
}

Result<std::string> tokenString() {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) return fail(Error("read failure"));
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789xy";  // "-" as "x", "_" as "y"
    std::string out;
    size_t i = 0;
    // Ten rounds turn 30 bytes into 40 characters and leave i at 30 for the tail, so a token has
    // 43 characters.
    for (; i + 3 <= sizeof b; i += 3) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // 32 = 30 + 2: the last two bytes give three characters.
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    // Holds the last four random bits followed by two zero bits.
    out.push_back(alphabet[(v >> 6) & 63]);
    return out;
}

}  // namespace tavro
