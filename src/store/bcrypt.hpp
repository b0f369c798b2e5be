// bcrypt password hashes through libcrypt ("$2a$" hashes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

inline constexpr int kBcryptDefaultCost = 10;

// "crypto/bcrypt: hashedPassword is not the hash of the given password"
extern const Error errMismatchedHashAndPassword;

// bcrypt reads no more than this many bytes of a password.
inline constexpr size_t kBcryptMaxPassword = 72;

// "password too long (more than 72 bytes)": bcrypt would ignore the rest.
extern const Error errPasswordTooLong;

// errPasswordTooLong for a password over kBcryptMaxPassword bytes.
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// No error when `password` matches `hash`; errMismatchedHashAndPassword or a
// malformed-hash error otherwise. A password over kBcryptMaxPassword bytes
// never matches: no hash is made of one, and cutting it would let any
// text that starts with a 72-byte password in.
Status bcryptCompare(std::string_view hash, std::string_view password);
// How many comparisons have run in this process (for tests).
uint64_t bcryptCompareCount();

}  // namespace tavro
