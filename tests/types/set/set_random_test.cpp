// Random members and popping: the generator's draw rule, the shapes of the samples, and a
// chi-square check that every member is equally likely for each kind of draw.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "types/set/set_test_support.h"

namespace skelda::core {
namespace {

using testing::set_options;

// The names are distinct, so the set has exactly n members. A small_limit of 0 gives the full form
// whatever n is.
std::unique_ptr<Set> filled(int n, std::uint64_t small_limit = 32) {
    auto s = Set::make(set_options(small_limit));
    for (int i = 0; i < n; ++i) s->add("m" + std::to_string(i));
    return s;
}

// Chi-square of observed counts against a uniform expectation; 10 members (9 degrees of
// freedom): 27.88 is the 0.1% critical value.
double chi_square(const std::map<std::string, int>& counts, int members, double total) {
    // With 10 members and 20000 draws each is expected 2000 times, and one seen 2100 times adds
    // 100 * 100 / 2000 = 5. A member never drawn has no map entry, so the loop misses it and the
    // line after adds its whole share.
    const double expected = total / members;
    double chi = 0;
    for (const auto& [m, c] : counts) chi += (c - expected) * (c - expected) / expected;
    chi += (members - static_cast<int>(counts.size())) * expected;  // members never seen
    return chi;
}

TEST(SetRandom, DrawIsTheFirstValueBelowTheLimitModN) {
    // A reference to the live generator state, so assigning to it steers the next draw. The old
    // value is put back at the end.
    std::uint64_t& state = Set::rng_state();
    const std::uint64_t saved = state;
    // The last value is just over half the 64-bit range, so its limit equals n and nearly half of
    // the outputs are rejected, which exercises the retry loop.
    for (const std::uint64_t n : {2ull, 3ull, 10ull, 1000003ull, (1ull << 63) + 5}) {
        state = 0x123456789ABCDEFull;
        std::uint64_t x = state, r;
        // The largest multiple of n that fits in 64 bits. Outputs at or above it would favour the
        // low remainders, so they are drawn again.
        const std::uint64_t limit = n * (std::numeric_limits<std::uint64_t>::max() / n);
        do {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            r = x * 0x2545F4914F6CDD1DULL;
        } while (r >= limit);
        EXPECT_EQ(Set::draw(n), r % n) << n;
        // Checks that draw took as many generator steps as the loop, including the rejected ones,
        // and not just that the result agrees.
        EXPECT_EQ(state, x) << n;
    }
    state = saved;
}

TEST(SetRandom, ThreadsStartFromTheSameSeedAndOneMemberNeverDraws) {
    std::uint64_t a = 0, b = 0;
    // Each thread is joined before its value is used, so the write to a or b is complete by the
    // comparison.
    std::thread([&] { a = Set::rng_state(); }).join();
    std::thread([&] { b = Set::rng_state(); }).join();
    EXPECT_EQ(a, b);
    // With one member there is nothing to choose, so the state must stay put even when three
    // copies are asked for.
    auto one = filled(1);
    const std::uint64_t before = Set::rng_state();
    EXPECT_EQ(one->random_member(), "m0");
    EXPECT_EQ(one->random_members(3, false), (std::vector<std::string>{"m0", "m0", "m0"}));
    EXPECT_EQ(Set::rng_state(), before);
}

TEST(SetRandom, SampleShapes) {
    for (const std::uint64_t limit : {32u, 0u}) {
        auto two = filled(2, limit);
        // With false, members may repeat, so five can be drawn from a set of two.
        const auto repeated = two->random_members(5, false);
        EXPECT_EQ(repeated.size(), 5u);
        for (const std::string& m : repeated) EXPECT_TRUE(m == "m0" || m == "m1");
        auto ten = filled(10, limit);
        const auto three = ten->random_members(3, true);
        EXPECT_EQ(std::set<std::string>(three.begin(), three.end()).size(), 3u);
        // With true the result is distinct and capped at the set's size: asking for 100 of 10
        // gives all 10.
        for (const std::uint64_t count : {10u, 100u}) {
            const auto all = ten->random_members(count, true);
            EXPECT_EQ(all.size(), 10u);
            EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 10u);
        }
        EXPECT_TRUE(ten->random_members(0, true).empty());
        EXPECT_TRUE(ten->random_members(0, false).empty());
    }
}

TEST(SetRandom, EveryMemberIsEquallyLikely) {
    constexpr int kMembers = 10;
    constexpr int kRounds = 20000;
    // A fixed state: the generator's own seed follows the load address, and ten checks at the
    // 0.1% level would otherwise fail about one run in a hundred by chance alone.
    Set::rng_state() = 0x2545F4914F6CDD1DULL;
    for (const std::uint64_t limit : {32u, 0u}) {
        auto s = filled(kMembers, limit);
        std::map<std::string, int> single, repeated, sampled, first_of_shuffle, popped;
        for (int i = 0; i < kRounds; ++i) {
            ++single[*s->random_member()];
            ++repeated[s->random_members(1, false)[0]];
            // Three distinct members a round make 60000 counts, hence the 3.0 * kRounds total
            // below.
            for (const std::string& m : s->random_members(3, true)) ++sampled[m];
            // Asking for all ten fixes which members come back, so only their order is random;
            // this checks that each is equally likely to come first.
            ++first_of_shuffle[s->random_members(kMembers, true)[0]];
        }
        // Popping uses up the set, so every round needs a new one. Two pops together and one alone
        // give 12000 counts, 1200 expected for each member.
        for (int i = 0; i < 4000; ++i) {
            auto fresh = filled(kMembers, limit);
            for (const std::string& m : fresh->pop_many(2)) ++popped[m];
            ++popped[*fresh->pop()];
        }
        EXPECT_LT(chi_square(single, kMembers, kRounds), 27.88) << limit;
        EXPECT_LT(chi_square(repeated, kMembers, kRounds), 27.88) << limit;
        EXPECT_LT(chi_square(sampled, kMembers, 3.0 * kRounds), 27.88) << limit;
        EXPECT_LT(chi_square(first_of_shuffle, kMembers, kRounds), 27.88) << limit;
        EXPECT_LT(chi_square(popped, kMembers, 3.0 * 4000), 27.88) << limit;
    }
}

TEST(SetRandom, PopManyRemovesWhatItReturns) {
    for (const std::uint64_t limit : {32u, 0u}) {
        auto s = filled(40, limit);
        const auto popped = s->pop_many(15);
        EXPECT_EQ(popped.size(), 15u);
        for (const std::string& m : popped) EXPECT_FALSE(s->contains(m)) << m;
        // 40 - 15 = 25 also shows that the 15 returned were distinct, since a repeat would leave
        // more behind.
        EXPECT_EQ(s->size(), 25u);
        s->check_invariants();
        // Asking for more than remain empties the set and returns just those 25.
        EXPECT_EQ(s->pop_many(100).size(), 25u);
        EXPECT_TRUE(s->empty());
    }
}

}  // namespace
}  // namespace skelda::core
