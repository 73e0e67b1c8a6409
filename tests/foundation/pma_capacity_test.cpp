// Capacity arithmetic of the packed-memory-array list order: the worked figures, and agreement with
// quadruple-precision arithmetic over a long run of counts wherever the compiler offers it.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <stdexcept>

#include "types/list/pma_capacity.h"

namespace skelda::core {
namespace {

using pma_capacity::Rules;

const Rules kDefaults = Rules::from(0.97, 1.189207115002721);

TEST(PmaCapacityTest, WorkedFigures) {
    struct Case {
        const char* what;
        std::uint64_t got;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"minimum(0)", kDefaults.minimum_capacity(0), 0},
        {"minimum(1)", kDefaults.minimum_capacity(1), 8},
        {"minimum(7)", kDefaults.minimum_capacity(7), 8},
        {"minimum(8)", kDefaults.minimum_capacity(8), 9},
        // The double nearest 0.97 lies below 0.97: 97 / it is just above 100.
        {"minimum(97)", kDefaults.minimum_capacity(97), 101},
        {"density limit of 8", kDefaults.density_limit(8), 7},
        {"density limit of 1", kDefaults.density_limit(1), 1},
        {"density limit of 0", kDefaults.density_limit(0), 1},
        {"grown(8, 8)", kDefaults.grown_capacity(8, 8), 10},
        {"grown(0, 1)", kDefaults.grown_capacity(0, 1), 8},
        {"grown(0, 0)", kDefaults.grown_capacity(0, 0), 1},
        {"grown(10, 100)", kDefaults.grown_capacity(10, 100), 104},
        {"shrink 12 slots to 7", kDefaults.shrunk_capacity(12, 7), 11},
        {"no shrink of 12 slots at 8", kDefaults.shrunk_capacity(12, 8), 12},
        {"shrink 58 slots to 10", kDefaults.shrunk_capacity(58, 10), 49},
        {"no shrink of 8 slots at 1", kDefaults.shrunk_capacity(8, 1), 8},
        // Large arrays: the quotients pass 64 bits on the way and must not saturate.
        {"no shrink of 1,189,207 slots at 1e6", kDefaults.shrunk_capacity(1189207, 1000000), 1189207},
        {"shrink 4e9 slots at 1e9", kDefaults.shrunk_capacity(4000000000ull, 1000000000), 3363585662ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PmaCapacityTest, GrowthStepsFromEightSlots) {
    const std::uint64_t want[] = {8, 10, 12, 15, 18, 22, 27, 33, 40, 48, 58};
    std::uint64_t c = 8;
    for (std::size_t i = 1; i < std::size(want); ++i) {
        c = kDefaults.grown_capacity(c, 1);
        EXPECT_EQ(c, want[i]) << "step " << i;
    }
}

TEST(PmaCapacityTest, LimitsAndOddSettings) {
    EXPECT_EQ(kDefaults.minimum_capacity(4164967295ull), 4293780717ull);
    EXPECT_THROW(kDefaults.minimum_capacity(4294967295ull), std::length_error);
    EXPECT_THROW(kDefaults.grown_capacity(4294967295ull, 1), std::length_error);
    EXPECT_THROW(kDefaults.grown_capacity(4000000000ull, 1), std::length_error);

    // Out-of-range settings fall back to the defaults.
    for (const Rules& r : {Rules::from(0.0, 1.0), Rules::from(1.5, -2.0), Rules::from(-1.0, INFINITY)}) {
        EXPECT_EQ(r.minimum_capacity(97), 101u);
        EXPECT_EQ(r.grown_capacity(8, 8), 10u);
    }
    // Density 1 and growth 2 are exact: no rounding anywhere.
    const Rules exact = Rules::from(1.0, 2.0);
    EXPECT_EQ(exact.minimum_capacity(100), 100u);
    EXPECT_EQ(exact.density_limit(100), 100u);
    EXPECT_EQ(exact.grown_capacity(100, 1), 200u);
    EXPECT_EQ(exact.shrunk_capacity(400, 100), 200u);
    EXPECT_EQ(exact.shrunk_capacity(399, 100), 399u);
    // A tiny density needs more slots than exist; a huge growth factor passes the limit at once.
    EXPECT_THROW(Rules::from(1e-300, 2.0).minimum_capacity(1), std::length_error);
    EXPECT_THROW(Rules::from(0.5, 1e300).grown_capacity(1, 1), std::length_error);
    EXPECT_EQ(Rules::from(0.5, 1e300).shrunk_capacity(1000, 1), 1000u);  // c / g / g is 0
}

#if defined(__SIZEOF_FLOAT128__) || LDBL_MANT_DIG == 113
#if defined(__SIZEOF_FLOAT128__)
using Quad = __float128;
#else
using Quad = long double;
#endif

std::uint64_t quad_floor(Quad x) { return static_cast<std::uint64_t>(x); }
std::uint64_t quad_ceil(Quad x) {
    std::uint64_t t = static_cast<std::uint64_t>(x);
    return static_cast<Quad>(t) < x ? t + 1 : t;
}

// The same rules in binary128 with each step rounded, as the order's figures were first defined.
TEST(PmaCapacityTest, AgreesWithQuadPrecision) {
    for (const double density : {0.97, 0.5, 0.9, 0.999}) {
        for (const double growth : {1.189207115002721, 1.5, 1.01}) {
            const Rules r = Rules::from(density, growth);
            const Quad d = density;
            const Quad g = growth;
            // Every count to 3,000, then a sparse run up to the slot limit.
            for (std::uint64_t n = 1; n < 4294967295ull; n = n < 3000 ? n + 1 : n + n / 97 + 13) {
                const std::uint64_t need = std::max<std::uint64_t>(8, quad_ceil(static_cast<Quad>(n) / d));
                if (need > 4294967295ull) break;
                ASSERT_EQ(r.minimum_capacity(n), need) << n;
                ASSERT_EQ(r.density_limit(n),
                          std::max<std::uint64_t>(1, quad_floor(static_cast<Quad>(n) * d)));
                const std::uint64_t grown =
                    std::max({quad_ceil(static_cast<Quad>(n) * g), std::uint64_t{8}, need});
                if (grown <= 4294967295ull) {
                    ASSERT_EQ(r.grown_capacity(n, n), grown > n ? grown : n + 1) << n;
                }
                // Counts on both sides of the shrink threshold of n slots.
                const Quad once = static_cast<Quad>(n) / g;
                const std::uint64_t twice = quad_floor(once / g);
                for (const std::uint64_t m :
                     {twice * 97 / 100, twice * 96 / 100, twice * 98 / 100, n / 2, n - 1}) {
                    if (m == 0) continue;
                    const std::uint64_t rm = r.minimum_capacity(m);
                    std::uint64_t want = n;
                    if (twice >= rm && n > rm) want = std::min(n - 1, std::max(rm, quad_ceil(once)));
                    ASSERT_EQ(r.shrunk_capacity(n, m), want) << n << " " << m;
                }
            }
        }
    }
}
#endif

}  // namespace
}  // namespace skelda::core
