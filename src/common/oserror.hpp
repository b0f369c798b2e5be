// Operating-system errors as text in the usual short form:
// "open /x/y: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

// strerror's text with a lower-case first letter ("no such file or directory").
std::string osErrorText(int err);
// "<op> <path>: <errno text>"; wraps errNotExist when err is ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);

// Wrapped by pathError for a missing file or directory.
inline const Error errNotExist = Error::sentinel("file does not exist");

}  // namespace tavro
