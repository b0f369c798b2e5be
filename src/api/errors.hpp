// Errors that the JSON front maps to status codes.
#pragma once

#include "common/error.hpp"

namespace tavro {

inline const Error errNoMethod = Error::sentinel("no such method");      // 405
inline const Error errBadRequest = Error::sentinel("bad request");       // 400
inline const Error errPasswordTooShort = Error::sentinel("password too short");

}  // namespace tavro
