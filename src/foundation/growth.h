#pragma once
// The default growth factor of the collections and the key arena: each growth step multiplies a
// capacity by 2^(1/4).

namespace skelda::core {

inline constexpr double kQuarterPowerOfTwo = 1.189207115002721;  // 2^(1/4)

}  // namespace skelda::core
