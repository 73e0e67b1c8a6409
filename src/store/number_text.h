#pragma once

#include <string>

namespace skelda::core {

// The text a float increment stores: plain decimal notation (never an exponent) of the fewest
// significant digits that read back as x, so an integral result stays an integer to INCR and
// HINCRBY. At most 17 digits follow the point: a value that needs more is rounded to 17 and its
// trailing zeros (and point) dropped, as common servers write it. Zero is "0". x must be finite.
std::string plain_double_text(double x);

}  // namespace skelda::core
