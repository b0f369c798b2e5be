// Go's time.Time.Format layouts ("2006-01-02T15:04:05Z07:00" and friends)
// for times shown by templates (internal to the templating module).
#pragma once

#include <string>
#include <string_view>

#include "common/time.hpp"

namespace tavro::tmpl {

std::string formatTime(const Time& t, std::string_view layout);

}  // namespace tavro::tmpl
