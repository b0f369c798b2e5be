// Display names of services in log lines: "[statusPoller@0x...]" the first
// time an instance is named, "[statusPoller]" afterwards while it is the only
// instance of its type ever named.
#pragma once

#include <string>
#include <string_view>

namespace tavro::monitor {

std::string nameOf(std::string_view typeName, const void* instance);

}  // namespace tavro::monitor
