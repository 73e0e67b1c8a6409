#pragma once

#include <string>

namespace skelda::core {

// The text a float increment stores: plain decimal notation (never an exponent) of the fewest
// significant digits that read back as x, so an integral result stays an integer to INCR and
// HINCRBY. Zero is "0". x must be finite.
std::string plain_double_text(double x);

}  // namespace skelda::core
