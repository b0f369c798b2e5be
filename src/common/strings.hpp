// Text helpers shared by the modules: white space, hex digits, URL escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

// White space as Unicode defines it: "\t\n\v\f\r ", U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(uint32_t r);

// `s` without leading and trailing (Unicode) white space.
std::string_view trimSpace(std::string_view s);

// Two hex digits per byte, lower case.
std::string hexEncode(std::string_view bytes);
// Appends the two hex digits of `c`.
void appendHex(std::string& out, unsigned char c, bool upper = false);

// A query parameter: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX".
std::string queryEscape(std::string_view s);
// Every byte other than letters, digits, "-._~" and those in `keep` as "%XX".
std::string percentEscape(std::string_view s, std::string_view keep);

}  // namespace tavro
