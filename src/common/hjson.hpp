// HJSON: a reader (comments "#", "//" and "/* */", quoteless keys and
// strings, ''' multi-line strings, optional commas, optional root braces;
// every number is a double) and a writer for small configuration files.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/value.hpp"

namespace tavro {

// Reads one HJSON document. Errors read like "Expected ':' instead of 'x' at line 2,3 >>> ...".
Result<Value> parseHJSON(std::string_view text);

// Writes a value as HJSON: objects with sorted keys, two-space indentation,
// strings without quotes where they read back unchanged; a final newline is
// not added. Numbers that are not finite are written as null.
std::string toHJSON(const Value& v);

}  // namespace tavro
