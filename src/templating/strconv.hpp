// Go's strconv rules for template literals (internal to the templating module).
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/strings.hpp"

namespace tavro::tmpl {

// strconv.Unquote for "..." and `...` literals.
Result<std::string> unquote(std::string_view s);
// strconv.UnquoteChar: the rune and the rest of the input.
Result<std::pair<uint32_t, std::string_view>> unquoteChar(std::string_view s, char quote);
// strconv.ParseInt / ParseUint with base 0, and ParseFloat (64 bits).
Result<int64_t> parseInt(std::string_view s);
Result<uint64_t> parseUint(std::string_view s);
Result<double> parseFloat(std::string_view s);
// A complex literal such as 1+2i.
Result<std::complex<double>> parseComplex(std::string_view s);
// unicode.IsLetter || unicode.IsDigit for runes above ASCII (approximated by
// excluding white space, punctuation and symbol blocks).
bool isLetterOrDigit(uint32_t r);

}  // namespace tavro::tmpl
