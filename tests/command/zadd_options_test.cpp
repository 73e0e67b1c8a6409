// The one reader of ZADD's options and pairs that every ZADD form calls: which option sets are
// refused and with which text, where the pairs start, and which error wins when several apply.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "command/zadd_options.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kSyntax = "ERR syntax error";
constexpr std::string_view kNotFloat = "ERR value is not a valid float";

// Splits "k NX 1 a" into views that outlive the call (ZADD's arguments after the command name).
struct Args {
    explicit Args(std::string_view line) {
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            words.emplace_back(line.substr(start, end - start));
            start = end + 1;
        }
        views.assign(words.begin(), words.end());
    }
    std::vector<std::string> words;
    std::vector<std::string_view> views;
};

struct Refused {
    std::string_view args;
    std::string_view why;
};

TEST(ZAddOptions, RefusedOptionSetsAndPairCountsAnswerSyntaxError) {
    const Refused cases[] = {
        {"k NX XX 1 a", "NX with XX"},
        {"k NX GT 1 a", "NX with GT"},
        {"k NX LT 1 a", "NX with LT"},
        {"k GT LT 1 a", "GT with LT"},
        {"k XX GT LT 1 a", "GT with LT beside XX"},
        {"k NX NX 1 a", "a repeated flag"},
        {"k ch CH 1 a", "a repeated flag in another case"},
        {"k INCR incr 1 a", "a repeated INCR"},
        {"k", "no pairs"},
        {"k NX CH", "only options"},
        {"k 1", "a score without a member"},
        {"k 1 a 2", "an odd pair count"},
        {"k INCR 1 a 2 b", "INCR with two pairs"},
        {"k NX GT 1", "a conflict and an odd count"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.args);
        const Args a(c.args);
        ZAddRequest request;
        EXPECT_EQ(parse_zadd(a.views, request), kSyntax) << c.why;
    }
}

struct Accepted {
    std::string_view args;
    ZAddFlags flags;
    std::size_t first_pair;  // index of the first score in the arguments
};

bool same(const ZAddFlags& a, const ZAddFlags& b) {
    return a.nx == b.nx && a.xx == b.xx && a.gt == b.gt && a.lt == b.lt && a.ch == b.ch && a.incr == b.incr;
}

TEST(ZAddOptions, AcceptedOptionSetsGiveTheirFlagsAndThePairsAsViews) {
    const Accepted cases[] = {
        {"k 1 a", {}, 1},
        {"k 1 a 2 b", {}, 1},
        {"k XX GT 1 a", {.xx = true, .gt = true}, 3},
        {"k xx lt 1 a", {.xx = true, .lt = true}, 3},
        {"k Nx cH 1 a", {.nx = true, .ch = true}, 3},
        {"k NX INCR 5 a", {.nx = true, .incr = true}, 3},
        {"k GT CH INCR 5 a", {.gt = true, .ch = true, .incr = true}, 4},
        // An option word after the first pair is a score (and a bad one, found later), not a flag.
        {"k 1 NX 2 a", {}, 1},
        {"k 1 a NX b", {}, 1},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.args);
        const Args a(c.args);
        ZAddRequest request;
        ASSERT_EQ(parse_zadd(a.views, request), "");
        EXPECT_TRUE(same(request.flags, c.flags));
        ASSERT_EQ(request.pairs.size(), a.views.size() - c.first_pair);
        EXPECT_EQ(request.pairs.data(), a.views.data() + c.first_pair);  // views into the request
    }
}

TEST(ZAddOptions, EachReadStartsFromClearedFlags) {
    ZAddRequest request;
    const Args first("k XX CH 1 a");
    ASSERT_EQ(parse_zadd(first.views, request), "");
    const Args second("k 1 a");
    ASSERT_EQ(parse_zadd(second.views, request), "");
    EXPECT_TRUE(same(request.flags, ZAddFlags{}));
}

TEST(ZAddOptions, ScoresAreReadInOrderAndTheFirstBadOneAnswersNotAFloat) {
    std::vector<ZAddItem> items;
    const Args good("1.5 a -inf b +INF c 1e3 d");
    ASSERT_EQ(read_zadd_items(std::span<const std::string_view>(good.views), items), "");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].score, 1.5);
    EXPECT_EQ(items[0].member, "a");
    EXPECT_TRUE(std::isinf(items[1].score) && items[1].score < 0);
    EXPECT_TRUE(std::isinf(items[2].score) && items[2].score > 0);
    EXPECT_EQ(items[3].score, 1000.0);
    EXPECT_EQ(items[3].member, "d");
    EXPECT_EQ(items[0].member.data(), good.views[1].data());  // the member is not copied

    for (std::string_view line : {"1 a nan b", "1 a NX b", "x a", "1 a - b", "1e400 a"}) {
        SCOPED_TRACE(line);
        const Args bad(line);
        std::vector<PackedZSetAddItem> packed;
        EXPECT_EQ(read_zadd_items(std::span<const std::string_view>(bad.views), packed), kNotFloat);
    }
}

TEST(ZAddOptions, ASyntaxErrorWinsOverABadScore) {
    // The option checks run before any score is read, so a request with both faults is a
    // syntax error, and a request with only a bad score passes the first step.
    for (std::string_view line : {"k NX XX nan a", "k INCR nan a 1 b", "k nan a 1"}) {
        SCOPED_TRACE(line);
        const Args a(line);
        ZAddRequest request;
        EXPECT_EQ(parse_zadd(a.views, request), kSyntax);
    }
    const Args a("k NX nan a");
    ZAddRequest request;
    ASSERT_EQ(parse_zadd(a.views, request), "");
    std::vector<ZAddItem> items;
    EXPECT_EQ(read_zadd_items(request.pairs, items), kNotFloat);
}

TEST(ZAddOptions, TheBinaryFlagByteMeetsTheSameConflictRules) {
    struct Case {
        std::uint8_t bits;
        bool conflict;
    };
    const Case cases[] = {
        {0x00, false},
        {0x11, false} /* NX CH */,
        {0x06, false} /* XX GT */,
        {0x0A, false} /* XX LT */,
        {0x21, false} /* NX INCR */,
        {0x03, true} /* NX XX */,
        {0x05, true} /* NX GT */,
        {0x09, true} /* NX LT */,
        {0x0C, true} /* GT LT */,
        {0x3F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bits));
        EXPECT_EQ(zadd_flags_conflict(zadd_flags_from_bits(c.bits)), c.conflict);
    }
    const ZAddFlags all = zadd_flags_from_bits(kZAddBitsMax);
    EXPECT_TRUE(all.nx && all.xx && all.gt && all.lt && all.ch && all.incr);
    const ZAddOptions o = zadd_flags_from_bits(kZAddBitXx | kZAddBitCh | kZAddBitIncr).store_options();
    EXPECT_TRUE(!o.nx && o.xx && !o.gt && !o.lt && o.incr);
}

TEST(ZAddOptions, PairCountRulesAreSharedByEveryForm) {
    EXPECT_FALSE(zadd_pair_count_valid(ZAddFlags{}, 0));
    EXPECT_TRUE(zadd_pair_count_valid(ZAddFlags{}, 3));
    EXPECT_TRUE(zadd_pair_count_valid(ZAddFlags{.incr = true}, 1));
    EXPECT_FALSE(zadd_pair_count_valid(ZAddFlags{.incr = true}, 2));
    EXPECT_FALSE(zadd_pair_count_valid(ZAddFlags{.incr = true}, 0));
}

TEST(ZAddOptions, OptionWordsAreTheSixInAnyCaseAndNothingLonger) {
    for (std::string_view w : {"NX", "xx", "Gt", "lT", "ch", "InCr"})
        EXPECT_TRUE(is_zadd_option_word(w)) << w;
    for (std::string_view w : {"", "N", "NXX", "INC", "INCRX", "IN", "1", "inf", "N\xd8"}) {
        EXPECT_FALSE(is_zadd_option_word(w)) << w;
    }
}

}  // namespace
}  // namespace skelda::core::detail
