// Reason phrases of HTTP status codes, for the server and the device client.
#pragma once

#include <string_view>

namespace tavro {

// The standard reason phrase ("Not Found"); "" for a code not listed.
std::string_view httpStatusText(int code);

}  // namespace tavro
