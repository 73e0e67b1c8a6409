#pragma once
// The one glob matcher behind every MATCH option (SCAN, HSCAN, SSCAN, ZSCAN) and CONFIG GET.
//
// Byte-wise and case-sensitive: "?" matches one byte, "*" any run of bytes (a star in the
// pattern always acts as a star, also where the text holds a "*"), "[...]" a class with ranges
// "a-z" and negation by a leading "^" or "!". A "[" without a closing "]" and an empty class "[]"
// match themselves byte by byte. There is no escape character: a backslash is an ordinary byte.

#include <string_view>

namespace skelda::core {

bool scan_glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace skelda::core
