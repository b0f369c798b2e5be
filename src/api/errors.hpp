// Errors that the JSON front maps to status codes.
#pragma once

#include "common/error.hpp"

namespace tavro {

inline const Error errNoMethod = Error::sentinel("no such method");      // 405
inline const Error errBadRequest = Error::sentinel("bad request");       // 400
// A route the user may not use, where 401 (which sends the GUI back to its
// log-in form) would be wrong: the user is logged in. Wrapped with the reason.
inline const Error errForbidden = Error::sentinel("forbidden");          // 403
inline const Error errPasswordTooShort = Error::sentinel("password too short");

}  // namespace tavro
