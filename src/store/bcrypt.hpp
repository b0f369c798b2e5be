// bcrypt password hashes through libcrypt ("$2a$" hashes).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

inline constexpr int kBcryptDefaultCost = 10;

// "crypto/bcrypt: hashedPassword is not the hash of the given password"
extern const Error errMismatchedHashAndPassword;

Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// No error when `password` matches `hash`; errMismatchedHashAndPassword or a
// malformed-hash error otherwise.
Status bcryptCompare(std::string_view hash, std::string_view password);

}  // namespace tavro
