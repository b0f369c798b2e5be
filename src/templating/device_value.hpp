// Device records as text templates see them: a struct "main.Device" with the
// record's fields and its Address and Equal methods, and lists of them
// ("[]main.Device"), adapted to the template language as host objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/records.hpp"
#include "templating/text_template.hpp"

namespace tavro {

// A list of devices; an empty one is a nil list (false, and null in JSON).
tmpl::Val deviceListValue(std::vector<Device> devices);

// The printed form of one device (as %v prints the struct).
FmtArg deviceFmt(const Device& d);

// The JSON text of a device or a device list (records in their JSON form,
// indented by two spaces); nothing for other values.
std::optional<std::string> deviceJSON(const tmpl::Val& v);

}  // namespace tavro
