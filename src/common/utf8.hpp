// Small UTF-8 helpers with Go's decoding rules (invalid bytes decode as
// U+FFFD of width 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::utf8 {

inline constexpr uint32_t kError = 0xFFFD;

// Decodes the first rune of `s`: (rune, byte width). An empty input gives (kError, 0).
std::pair<uint32_t, size_t> decode(std::string_view s);
std::string encode(uint32_t r);
void append(std::string& out, uint32_t r);
size_t runeCount(std::string_view s);
bool valid(std::string_view s);
// The first `n` runes of `s`.
std::string truncateRunes(std::string_view s, int n);
// Go's unicode.IsPrint, approximated by excluding controls, separators other
// than ASCII space, format characters, surrogates, private use and non-characters.
bool isPrint(uint32_t r);
// Equal under the simple case folding of JSON member names: ASCII letters,
// plus KELVIN SIGN as "k" and LONG S as "s". Also right for HTTP header names.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tavro::utf8
