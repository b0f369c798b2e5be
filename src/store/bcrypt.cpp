/*
 * Makes and checks bcrypt password hashes with libcrypt, with salt bytes from OpenSSL. bcryptHash
 * returns one string that carries cost, salt and digest; bcryptCompare hashes the candidate with
 * that string as its setting and compares the results, so no separate salt is kept. The shared
 * state is an atomic counter of comparisons.
 */
#include "store/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace tavro {

const Error errMismatchedHashAndPassword =
    Error::sentinel("crypto/bcrypt: hashedPassword is not the hash of the given password");

const Error errPasswordTooLong = Error::sentinel("password too long (more than 72 bytes)");

namespace {
std::atomic<uint64_t> compares{0};
}  // namespace

uint64_t bcryptCompareCount() { return compares.load(std::memory_order_relaxed); }

Result<std::string> bcryptHash(std::string_view password, int cost) {
    if (password.size() > kBcryptMaxPassword) return fail(errPasswordTooLong);
    // crypt_rn takes a C string, so "ab", NUL, "cd" would be hashed as just "ab".
    if (password.find('\0') != std::string_view::npos) return fail(Error("bcrypt: password contains a NUL byte"));
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return fail(Error("bcrypt: read failure"));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With cost 10 the setting starts with $2a$10$, followed by the encoded salt.
    if (!crypt_gensalt_rn("$2a$", cost, reinterpret_cast<const char*>(rnd), sizeof rnd, salt, sizeof salt))
        return fail(Error("bcrypt: cannot make a salt"));
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
    // Wipes the copy through a call the optimiser does not drop, as it may a plain memset just
    // before destruction.
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!h || h[0] == '*') return fail(Error("bcrypt: hashing failed"));
    return std::string(h);
}

Status bcryptCompare(std::string_view hash, std::string_view password) {
    if (hash.size() < 59) return fail(Error("crypto/bcrypt: hashedSecret too short to be a bcrypted password"));
    if (hash[0] != '$' || hash[1] != '2') return fail(Error("crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '" + std::string(hash.substr(0, 1)) + "'"));
    if (password.size() > kBcryptMaxPassword) return fail(errMismatchedHashAndPassword);
    std::string pw(password);
    if (pw.find('\0') != std::string::npos) return fail(errMismatchedHashAndPassword);
    // Counted after the early refusals, so a password refused for its length adds nothing.
    compares.fetch_add(1, std::memory_order_relaxed);
    std::string setting(hash);
    auto data = std::make_unique<crypt_data>();
    char* h = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!h || h[0] == '*') return fail(Error("crypto/bcrypt: invalid hash"));
    size_t n = std::strlen(h);
    // Equal lengths are checked first, which keeps CRYPTO_memcmp inside both buffers; its running
    // time does not depend on where they differ.
    if (n != hash.size() || CRYPTO_memcmp(h, hash.data(), n) != 0) return fail(errMismatchedHashAndPassword);
    return {};
}

}  // namespace tavro
