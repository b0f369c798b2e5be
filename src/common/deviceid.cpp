/*
 * Turns a 32-byte digest into Syncthing device ID text and back. Encoding goes through base32 to
 * four groups of 13 characters, adds a luhn32 character after each, then regroups the 56
 * characters by seven. Parsing takes these steps in reverse and recomputes the check characters
 * with the same luhn32, so both directions must agree on the alphabet and the group sizes.
 */
#include "common/deviceid.hpp"

#include <openssl/sha.h>

namespace tavro {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int codepoint(char c) {
    auto p = kAlphabet.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// At most the low 12 bits of buffer are still needed at a time, so older bits may shift out of its
// top.
std::string base32(const DeviceDigest& d) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : d) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // 256 bits give 51 full characters and one bit over, which becomes the top bit of the 52nd.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;  // 52 characters
}
}  // namespace

// The characters must be in kAlphabet, which parseDeviceID checks before calling. Values are
// weighted 1, 2, 1, 2 and so on, and a product is folded into the sum of its base-32 digits. "AB"
// gives 0 + 2, so the check is 30, which is '6'.
char luhn32(std::string_view group) {
    int factor = 1;
    int sum = 0;
    for (char c : group) {
        int v = codepoint(c);
        int addend = factor * v;
        factor = factor == 2 ? 1 : 2;
        addend = addend / 32 + addend % 32;
        sum += addend;
    }
    int check = (32 - sum % 32) % 32;
    return kAlphabet[check];
}

std::string deviceIDFromDigest(const DeviceDigest& d) {
    bool zero = true;
    for (auto b : d) zero = zero && b == 0;
    if (zero) return "";
    std::string b = base32(d);
    std::string withCheck;
    for (int g = 0; g < 4; ++g) {
        std::string_view part = std::string_view(b).substr(g * 13, 13);
        withCheck.append(part);
        withCheck.push_back(luhn32(part));
    }
    std::string out;
    for (int g = 0; g < 8; ++g) {
        if (g) out.push_back('-');
        out.append(withCheck.substr(g * 7, 7));
    }
    return out;
}

std::string deviceIDFromCertificate(std::string_view der) {
    DeviceDigest d;
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d.data());
    return deviceIDFromDigest(d);
}

Result<DeviceDigest> parseDeviceID(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c == '-' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        s.push_back(c);
    }
    if (s.size() != 56) return fail(Error("device ID invalid: incorrect length"));
    std::string plain;
    for (int g = 0; g < 4; ++g) {
        std::string_view part = std::string_view(s).substr(g * 14, 13);
        for (char c : part)
            if (codepoint(c) < 0) return fail(Error("device ID invalid: invalid character"));
        if (luhn32(part) != s[g * 14 + 13]) return fail(Error("device ID invalid: check character incorrect"));
        plain.append(part);
    }
    DeviceDigest d{};
    uint32_t buffer = 0;
    int bits = 0;
    size_t k = 0;
    for (char c : plain) {
        buffer = (buffer << 5) | static_cast<uint32_t>(codepoint(c));
        bits += 5;
        if (bits >= 8) {
            // 52 characters carry 260 bits: 32 bytes and 4 bits of padding, which are dropped.
            if (k < d.size()) d[k++] = static_cast<uint8_t>(buffer >> (bits - 8));
            bits -= 8;
        }
    }
    return d;
}

}  // namespace tavro
