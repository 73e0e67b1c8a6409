#pragma once

// The one text form of a sorted-set score, shared by every reply, the
// binary protocol, replicated commands, memory reports and the score-text
// cache:
//   NaN -> "nan"; infinities -> "inf" / "-inf";
//   integral values within [-2^53, 2^53] (not -0) -> plain decimal digits;
//   anything else -> the shortest text that reads back to the same double,
//   fixed or exponent notation ("e", sign, at least two digits), whichever
//   is shorter, fixed on a tie.

#include <array>
#include <string>
#include <string_view>

namespace skelda::core {

std::string format_score(double score);

namespace score_format {

// Identical output to format_score for every input.
std::string format(double score);

// Text of a finite score in `buffer`, without allocating; an empty view when
// it does not fit (never for a finite value). No NaN step: infinities come
// out as "inf" / "-inf".
[[nodiscard]] std::string_view try_format_finite_to_buffer(double score, std::array<char, 32>& buffer);

// "%.17g" through a classic-locale stream; the safety net of the buffer form.
std::string fallback(double score);

}  // namespace score_format
}  // namespace skelda::core
