// User IDs and password-reset tokens as the database keeps them.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

// A user ID in lower case (letters of the Latin, Greek and Cyrillic scripts):
// the database stores and looks users up under this form.
std::string lowerUserID(std::string_view s);

// A new reset token: 32 random bytes, URL-safe base64 without padding, "-"
// written as "x" and "_" as "y".
Result<std::string> tokenString();

}  // namespace tavro
