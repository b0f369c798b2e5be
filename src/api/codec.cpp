/*
 * Turns a value into an encrypted, authenticated text and back. encode encrypts the JSON, joins
 * time, base64 of IV plus ciphertext, and MAC with "|", and base64-encodes the whole; decode takes
 * this apart, checking the MAC before it parses the time or decrypts. Both must be given the same
 * name: it goes into the MAC but not into the text, so a value made under one name is refused
 * under another. Both read the time through now.
 */
#include "api/codec.hpp"

#include <ctime>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/json.hpp"
#include "common/time.hpp"

namespace tavro::api {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw 32 digest bytes, not hex; they may include zero bytes or "|", so the string is
// built with an explicit length.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Serves both directions: CTR mode XORs the input with a key stream, so a second run with the same
// key and IV restores the plain text. No length is checked here: callers must pass a 32-byte key
// and a 16-byte IV, as OpenSSL reads that many bytes.
Result<std::string> aesCTR(std::string_view key, std::string_view iv, std::string_view in) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return fail("securecookie: cipher set-up failed");
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
        return fail("securecookie: encryption failed");
    out.resize(n + m);
    return out;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads a.size() bytes from both buffers, so unequal lengths must be ruled out
    // first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64URLEncode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    size_t rest = data.size() - i;
    // One or two bytes are left and get padded to four characters: "M" (77) gives 77 >> 2 = 19,
    // "T", then (77 << 4) & 63 = 16, "Q", hence "TQ==".
    if (rest) {
        uint32_t v = uint8_t(data[i]) << 16;
        if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64URLDecode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = val(c);
        if (v < 0) return fail("securecookie: the value could not be decoded");
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Two or three final characters leave 4 or 2 spare bits, which are ignored; a single one
    // leaves 6, too few for a byte, so the text is refused.
    if (bits >= 6) return fail("securecookie: the value could not be decoded");
    return out;
}

SecureCodec::SecureCodec(std::string hashKey, std::string blockKey, int64_t maxAgeSeconds)
    : now([] { return timeNow().sec; }), hashKey_(std::move(hashKey)), blockKey_(std::move(blockKey)), maxAge_(maxAgeSeconds) {}

Result<std::string> SecureCodec::encode(std::string_view name, const Value& v) const {
    if (hashKey_.size() != 32 || blockKey_.size() != 32) return fail("securecookie: hash key or block key is not set");
    auto plain = toJSON(v);
    if (!plain) return fail(plain.error());
    std::string iv(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) return fail("securecookie: failed to generate random iv");
    auto ct = aesCTR(blockKey_, iv, *plain);
    if (!ct) return fail(ct.error());
    std::string b = base64URLEncode(iv + *ct);
    std::string ts = std::to_string(now());
    std::string mac = hmac(hashKey_, std::string(name) + "|" + ts + "|" + b);
    // The MAC is raw bytes, hence the second base64. For 2 bytes of JSON and a 10-digit time, b
    // has 24 characters, the joined text 10 + 1 + 24 + 1 + 32 = 68 bytes and the result 92
    // characters.
    std::string out = base64URLEncode(ts + "|" + b + "|" + mac);
    // What decode would refuse is never handed out.
    if (out.size() > kMaxEncodedLength) return fail("securecookie: the value is too long");
    return out;
}

Result<Value> SecureCodec::decode(std::string_view name, std::string_view text) const {
    if (hashKey_.size() != 32 || blockKey_.size() != 32) return fail("securecookie: hash key or block key is not set");
    if (text.size() > kMaxEncodedLength) return fail("securecookie: the value is too long");
    auto raw = base64URLDecode(text);
    if (!raw) return fail(raw.error());
    // Only the first two "|" separate fields: time and base64 cannot contain one, but the MAC
    // after them can.
    size_t p1 = raw->find('|');
    size_t p2 = p1 == std::string::npos ? std::string::npos : raw->find('|', p1 + 1);
    if (p2 == std::string::npos) return fail("securecookie: the value is not valid");
    std::string_view ts = std::string_view(*raw).substr(0, p1);
    std::string_view b = std::string_view(*raw).substr(p1 + 1, p2 - p1 - 1);
    std::string_view mac = std::string_view(*raw).substr(p2 + 1);
    std::string want = hmac(hashKey_, std::string(name) + "|" + std::string(ts) + "|" + std::string(b));
    if (!constantTimeEqual(mac, want)) return fail("securecookie: the value is not valid");
    int64_t t = 0;
    try {
        size_t used = 0;
        t = std::stoll(std::string(ts), &used);
        // stoll stops at the first character it cannot use, so "12x" would pass as 12 without this
        // check.
        if (used != ts.size()) throw std::invalid_argument("ts");
    } catch (...) {
        return fail("securecookie: invalid timestamp");
    }
    int64_t n = now();
    // An age of exactly maxAge_ still passes, as does a time up to 60 seconds ahead, so slightly
    // differing clocks are tolerated.
    if (t < n - maxAge_) return fail("securecookie: expired timestamp");
    if (t > n + 60) return fail("securecookie: timestamp is too new");
    auto ivct = base64URLDecode(b);
    // The first 16 bytes are the IV; with fewer, aesCTR would read past the end.
    if (!ivct || ivct->size() < 16) return fail("securecookie: the value could not be decrypted");
    auto plain = aesCTR(blockKey_, ivct->substr(0, 16), std::string_view(*ivct).substr(16));
    if (!plain) return fail(plain.error());
    JsonReadOptions o;
    o.intNumbers = true;
    auto v = parseJSON(*plain, o);
    if (!v) return fail("securecookie: the value could not be decoded");
    return v;
}

}  // namespace tavro::api
