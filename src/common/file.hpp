// Reading a whole file.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/oserror.hpp"

namespace tavro {

// How a failed call is worded: (operation, path, errno) -> the error.
using PathErrorFn = Error (*)(std::string_view op, std::string_view path, int err);

// The whole content of the file at `path`. A failure is "open <path>: ..." or
// "read <path>: ..." as `describe` words it (by default pathError: the
// reason in lower case, and a missing file wraps errNotExist).
Result<std::string> readFile(const std::string& path, PathErrorFn describe = pathError);

}  // namespace tavro
