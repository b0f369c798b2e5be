// Authenticated encryption of small values for session cookies and bearer
// tokens: the value's JSON, encrypted with AES-256-CTR under a fresh IV and
// authenticated with HMAC-SHA-256 over the value's name, its creation time
// and the ciphertext; carried as URL-safe base64. Values older than the
// maximum age are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/value.hpp"

namespace tavro::api {

class SecureCodec {
public:
    static constexpr int64_t kDefaultMaxAge = 2592000;  // 30 days
    // Longest encoded value: decode refuses longer ones, encode makes none.
    static constexpr size_t kMaxEncodedLength = 8192;

    // hashKey and blockKey are 32 bytes each.
    SecureCodec(std::string hashKey, std::string blockKey, int64_t maxAgeSeconds = kDefaultMaxAge);

    Result<std::string> encode(std::string_view name, const Value& v) const;
    Result<Value> decode(std::string_view name, std::string_view text) const;

    // The clock, in Unix seconds (replaceable for tests).
    std::function<int64_t()> now;

private:
    std::string hashKey_, blockKey_;
    int64_t maxAge_;
};

// Constant-time comparison of two texts (the length is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string base64URLEncode(std::string_view data);
Result<std::string> base64URLDecode(std::string_view text);

}  // namespace tavro::api
