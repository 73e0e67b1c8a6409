#pragma once
// Capacity arithmetic of the packed-memory-array list order: density limits, the capacity a count
// needs, the next capacity on growth and the shrink step. A density and a growth factor are doubles,
// which are exact binary fractions (mantissa x 2^exponent), so every product and quotient below is
// taken exactly in integers and then floored or ceiled: the same figures on every platform, with no
// dependence on the width of `long double`.
//
// Header-only and free of the rest of the project so that the cross-compiled foundation run can
// check it too.
//
// Failure: a capacity above 4,294,967,295 throws std::length_error kPmaCapacityExhausted.

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace skelda::core {

inline constexpr const char* kPmaCapacityExhausted = "list PMA capacity exhausted";

namespace pma_capacity {

inline constexpr std::uint64_t kMaxSlots = 4294967295ull;
inline constexpr std::uint64_t kSaturated = ~0ull;
inline constexpr double kDefaultDensity = 0.97;
inline constexpr double kDefaultGrowth = 1.189207115002721;

// A positive finite double as odd mantissa x 2^exponent.
struct Factor {
    std::uint64_t mantissa = 1;
    int exponent = 0;
};

inline Factor decompose(double d) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((1ull << 52) - 1);
    int exponent = 0;
    if (biased == 0) {
        exponent = -1074;
    } else {
        mantissa |= 1ull << 52;
        exponent = biased - 1075;
    }
    const int tz = std::countr_zero(mantissa);
    return Factor{mantissa >> tz, exponent + tz};
}

namespace detail {

using u128 = unsigned __int128;

// floor(n x 2^shift / m) and whether a remainder was left; the quotient saturates at 2^127 and
// above (every figure of interest is far below). m < 2^64.
struct Quotient {
    u128 value;
    bool inexact;
};

inline constexpr u128 kWideSaturated = static_cast<u128>(1) << 127;

inline Quotient shifted_div(u128 n, unsigned shift, std::uint64_t m) noexcept {
    u128 q = n / m;
    u128 r = n % m;
    while (shift > 0) {
        const unsigned k = shift < 32 ? shift : 32;
        if ((q >> (127 - k)) != 0) return {kWideSaturated, true};  // q << k would pass 2^127
        const u128 wide = r << k;                                  // r < 2^64: at most 96 bits
        q = (q << k) + wide / m;
        r = wide % m;
        shift -= k;
    }
    return {q, r != 0};
}

inline std::uint64_t narrow(u128 v) noexcept {
    return (v >> 64) != 0 ? kSaturated : static_cast<std::uint64_t>(v);
}

// n x 2^shift (shift >= 0), saturated.
inline std::uint64_t shifted_mul(u128 n, unsigned shift) noexcept {
    if (n == 0) return 0;
    if (shift >= 64) return kSaturated;
    if ((n >> (64 - shift)) != 0 && shift != 0) return kSaturated;
    const u128 r = n << shift;
    return (r >> 64) != 0 ? kSaturated : static_cast<std::uint64_t>(r);
}

// floor or ceil of n x f.
inline std::uint64_t mul(std::uint64_t n, Factor f, bool ceil) noexcept {
    const u128 p = static_cast<u128>(n) * f.mantissa;
    if (f.exponent >= 0) return shifted_mul(p, static_cast<unsigned>(f.exponent));
    const unsigned s = static_cast<unsigned>(-f.exponent);
    if (s >= 128) return (ceil && p != 0) ? 1 : 0;
    const u128 q = p >> s;
    const bool inexact = (q << s) != p;
    const u128 out = q + ((ceil && inexact) ? 1 : 0);
    return (out >> 64) != 0 ? kSaturated : static_cast<std::uint64_t>(out);
}

// floor or ceil of n / f.
inline std::uint64_t div(std::uint64_t n, Factor f, bool ceil) noexcept {
    if (f.exponent <= 0) {
        const Quotient q = shifted_div(n, static_cast<unsigned>(-f.exponent), f.mantissa);
        return narrow(q.value + ((ceil && q.inexact) ? 1 : 0));
    }
    // n / (m x 2^e): floor(floor(n / m) / 2^e) is floor(n / (m x 2^e)).
    const std::uint64_t e = static_cast<std::uint64_t>(f.exponent);
    const std::uint64_t q = n / f.mantissa;
    const bool inexact_m = q * f.mantissa != n;
    const std::uint64_t out = e >= 64 ? 0 : q >> e;
    const bool inexact = inexact_m || (e >= 64 ? q != 0 : (out << e) != q);
    return out + ((ceil && inexact) ? 1 : 0);
}

// floor(n / f / f), the exact quotient: with f = m x 2^e that is floor(floor(n x 2^-2e / m) / m).
inline std::uint64_t div_twice(std::uint64_t n, Factor f) noexcept {
    if (f.exponent <= 0) {
        const Quotient q = shifted_div(n, static_cast<unsigned>(-2 * f.exponent), f.mantissa);
        return narrow(q.value / f.mantissa);
    }
    const std::uint64_t q = n / f.mantissa / f.mantissa;
    const std::uint64_t e = 2 * static_cast<std::uint64_t>(f.exponent);
    return e >= 64 ? 0 : q >> e;
}

inline std::uint64_t checked(std::uint64_t v) {
    if (v > kMaxSlots) throw std::length_error(kPmaCapacityExhausted);
    return v;
}

}  // namespace detail

// The factors of a PMA, normalised: a density outside (0, 1] is 0.97, a growth factor that is not
// above 1 or not finite is 2^(1/4).
struct Rules {
    Factor density;
    Factor growth;

    static Rules from(double max_density, double growth_factor) noexcept {
        if (!(max_density > 0.0 && max_density <= 1.0)) max_density = kDefaultDensity;
        if (!(growth_factor > 1.0 && std::isfinite(growth_factor))) growth_factor = kDefaultGrowth;
        return Rules{decompose(max_density), decompose(growth_factor)};
    }

    // Most elements n slots take before a rebuild: max(1, floor(n x density)).
    std::uint64_t density_limit(std::uint64_t n) const noexcept {
        const std::uint64_t v = detail::mul(n, density, false);
        return v < 1 ? 1 : v;
    }

    // Slots that n elements need: max(8, ceil(n / density)), 0 for none.
    std::uint64_t needed(std::uint64_t n) const {
        if (n == 0) return 0;
        const std::uint64_t c = detail::checked(detail::div(n, density, true));
        return c < 8 ? 8 : c;
    }

    std::uint64_t minimum_capacity(std::uint64_t n) const { return needed(n); }

    // The capacity after `capacity` on growth, for `count_needed` elements (0: growth alone).
    std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t count_needed) const {
        std::uint64_t g = detail::checked(detail::mul(capacity, growth, true));
        if (count_needed != 0) {
            const std::uint64_t need = detail::checked(detail::div(count_needed, density, true));
            if (g < 8) g = 8;
            if (g < need) g = need;
        }
        const std::uint64_t out = g > capacity ? g : capacity + 1;
        return detail::checked(out);
    }

    // The capacity a PMA of `capacity` slots holding `count` elements shrinks to, or `capacity`
    // when it keeps its size: shrinks when floor(c / growth / growth) >= the needed capacity r and
    // c > r, to min(c - 1, max(r, ceil(c / growth))).
    std::uint64_t shrunk_capacity(std::uint64_t capacity, std::uint64_t count) const {
        const std::uint64_t r = needed(count);
        const std::uint64_t twice = detail::div_twice(capacity, growth);
        if (!(twice >= r && capacity > r)) return capacity;
        std::uint64_t step = detail::div(capacity, growth, true);
        if (step < r) step = r;
        return step < capacity - 1 ? step : capacity - 1;
    }
};

}  // namespace pma_capacity
}  // namespace skelda::core
