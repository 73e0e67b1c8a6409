// The packed-memory-array form of lists: slot placement and widening of the order, the value
// arena's stored forms and compaction trigger, and refusals at every charge of the list's changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "types/list/list_ceiling.h"
#include "foundation/memory.h"
#include "types/list/adaptive_pma.h"
#include "types/list/list.h"

namespace skelda::core {
namespace {

std::shared_ptr<ListOptions> pma_options(std::uint64_t small_limit, std::uint64_t chunk = 65536) {
    auto o = std::make_shared<ListOptions>();
    o->implementation = ListImplementation::pma;
    o->chunk_bytes = chunk;
    o->listpack_max_entries = small_limit;
    o->compression = StringCompressionMode::forbid;
    return o;
}

std::vector<std::string> contents(const List& list) {
    std::vector<std::string> out;
    list.for_range(0, list.size(), [&](const EncodedStringView& v) { out.push_back(v.to_string()); });
    return out;
}

ListValueRef ref(std::uint32_t block, std::uint32_t offset, std::uint16_t length = 1) {
    return ListValueRef{block, offset, length};
}

std::vector<ListValueRef> all(const AdaptivePma& p) { return p.values_in(0, p.capacity()); }

TEST(AdaptivePmaTest, PlacementFollowsTheEnds) {
    AdaptivePma p(0.97, 1.189207115002721, 21);
    p.insert(0, ref(0, 10));
    EXPECT_EQ(p.capacity(), 8u);
    EXPECT_EQ(p.select_slot(0), 5u);  // weights 2/1 after the insert
    p.insert(0, ref(0, 20));
    EXPECT_EQ(p.select_slot(0), 4u);
    p.insert(2, ref(0, 30));
    EXPECT_EQ(p.select_slot(2), 6u);
    EXPECT_EQ(p.front_slack(), 4u);
    EXPECT_EQ(p.back_slack(), 1u);
    EXPECT_EQ(all(p), (std::vector<ListValueRef>{ref(0, 20), ref(0, 10), ref(0, 30)}));

    // Fill to capacity and one past: every element stays in order through shifts and rebuilds.
    std::vector<ListValueRef> want = all(p);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint64_t rank = (i * 7) % (p.size() + 1);
        p.insert(rank, ref(1, i));
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(rank), ref(1, i));
        ASSERT_NO_THROW(p.check_invariants());
        ASSERT_EQ(all(p), want) << i;
    }
}

// A batch into an empty order spreads over minimum_capacity slots with the slack at the end it
// was pushed at (the weights move before the spread).
TEST(AdaptivePmaTest, BatchSpreadKeepsSlackAtTheFedEnd) {
    struct Case {
        AdaptivePma::EndpointBias bias;
        std::vector<std::uint64_t> slots;
    };
    const std::vector<ListValueRef> three{ref(0, 1), ref(0, 2), ref(0, 3)};
    for (const Case& c : {Case{AdaptivePma::EndpointBias::front, {3, 5, 6}},
                          Case{AdaptivePma::EndpointBias::by_rank, {3, 5, 6}},
                          Case{AdaptivePma::EndpointBias::back, {0, 2, 3}}}) {
        AdaptivePma p(0.97, 1.189207115002721, 21);
        p.insert_many(0, three, c.bias);
        ASSERT_EQ(p.capacity(), 8u);
        std::vector<std::uint64_t> got;
        for (std::uint64_t r = 0; r < 3; ++r) got.push_back(p.select_slot(r));
        EXPECT_EQ(got, c.slots) << static_cast<int>(c.bias);
        EXPECT_EQ(all(p), three);
    }
}

TEST(AdaptivePmaTest, RankAndRangeErrorsChangeNothing) {
    AdaptivePma p(0.97, 1.189207115002721, 21);
    EXPECT_THROW(p.insert(1, ref(0, 0)), std::out_of_range);
    EXPECT_EQ(p.front_weight(), 1u);
    p.insert_many(0, std::vector<ListValueRef>{ref(0, 1), ref(0, 2), ref(0, 3)},
                  AdaptivePma::EndpointBias::back);
    const std::uint8_t fw = p.front_weight();
    const std::uint8_t bw = p.back_weight();
    p.insert_many(1, {}, AdaptivePma::EndpointBias::front);
    EXPECT_EQ(p.front_weight(), fw);
    EXPECT_EQ(p.back_weight(), bw);
    EXPECT_THROW(p.insert_many(4, {}, AdaptivePma::EndpointBias::front), std::out_of_range);
    EXPECT_THROW(p.erase(3), std::out_of_range);
    EXPECT_THROW(p.erase_range(1, 3), std::out_of_range);
    EXPECT_EQ(all(p), (std::vector<ListValueRef>{ref(0, 1), ref(0, 2), ref(0, 3)}));
    p.erase_range(0, 3);
    EXPECT_EQ(p.capacity(), 0u);
    EXPECT_FALSE(p.wide());
    p.check_invariants();
}

TEST(AdaptivePmaTest, FarReferenceWidensTheWholeOrderUntilEmptied) {
    AdaptivePma p(0.97, 1.189207115002721, 21);
    for (std::uint32_t i = 0; i < 20; ++i) p.insert(p.size(), ref(i | (i % 2 ? 0x80000000u : 0), i * 3, 7));
    std::vector<ListValueRef> want = all(p);
    EXPECT_FALSE(p.wide());
    p.insert(5, ref(1024, 9));  // arena position 2^31
    want.insert(want.begin() + 5, ref(1024, 9));
    EXPECT_TRUE(p.wide());
    EXPECT_EQ(all(p), want);
    p.check_invariants();
    p.erase_range(0, p.size());
    EXPECT_FALSE(p.wide());
    p.insert(0, ref(1023, 0x1FFFFF));  // the last narrow position
    EXPECT_FALSE(p.wide());
    EXPECT_EQ(p.at(0), ref(1023, 0x1FFFFF));
}

TEST(AdaptivePmaTest, ErasingShrinksOneStepAtATime) {
    AdaptivePma p(0.97, 1.189207115002721, 21);
    std::vector<ListValueRef> refs;
    for (std::uint32_t i = 0; i < 11; ++i) refs.push_back(ref(0, i));
    p.insert_many(0, refs, AdaptivePma::EndpointBias::back);  // minimum_capacity(11) = 12
    ASSERT_EQ(p.capacity(), 12u);
    while (p.size() > 8) p.erase(p.size() - 1);
    EXPECT_EQ(p.capacity(), 12u);  // needs 9, floor(12 / 1.414...) = 8
    p.erase(0);
    EXPECT_EQ(p.capacity(), 11u);
    EXPECT_EQ(all(p), std::vector<ListValueRef>(refs.begin() + 1, refs.begin() + 8));
}

// A list fed at one end and drained at the other (a queue), or rotated, against a deque model:
// every step keeps the tree exact and the ends right, through fast paths, shifts, window spreads
// of every size (well past 64 bitmap words) and rebuilds on the way up and shrinks on the way down.
TEST(AdaptivePmaTest, EndPushesAndPopsKeepOrderAndTreeAgainstAModel) {
    struct Case {
        const char* name;
        bool push_front;
        bool pop_front;
        std::uint32_t batch;  // 1: insert and erase; more: insert_many and erase_range
    };
    constexpr std::uint32_t kLoaded = 6000;
    constexpr std::uint32_t kPushed = 14000;
    for (const Case& c : {Case{"head pushes, tail pops", true, false, 1},
                          Case{"tail pushes, head pops", false, true, 1},
                          Case{"head pushes, head pops", true, true, 1},
                          Case{"head batches, tail ranges", true, false, 7},
                          Case{"tail batches, head ranges", false, true, 7}}) {
        SCOPED_TRACE(c.name);
        AdaptivePma p(0.97, 1.189207115002721, 21);
        std::deque<ListValueRef> model;
        std::uint32_t next = 0;
        const auto fresh = [&] {
            ++next;
            return ref(next >> 16, next & 0xFFFF, static_cast<std::uint16_t>(next % 251));
        };
        std::vector<ListValueRef> load;
        for (std::uint32_t i = 0; i < kLoaded; ++i) load.push_back(fresh());
        p.insert_many(0, load, AdaptivePma::EndpointBias::back);
        model.assign(load.begin(), load.end());
        std::uint64_t step = 0;
        const auto check = [&] {
            ASSERT_NO_THROW(p.check_invariants()) << step;
            ASSERT_EQ(p.size(), model.size()) << step;
            if (!model.empty()) {
                ASSERT_EQ(p.at(0), model.front()) << step;
                ASSERT_EQ(p.at(p.size() - 1), model.back()) << step;
            }
            if (++step % 1009 == 0) {
                ASSERT_EQ(all(p), std::vector<ListValueRef>(model.begin(), model.end())) << step;
            }
        };
        const auto push = [&] {
            std::vector<ListValueRef> refs;
            for (std::uint32_t i = 0; i < c.batch; ++i) refs.push_back(fresh());
            if (c.batch == 1) {
                p.insert(c.push_front ? 0 : p.size(), refs[0]);
            } else {
                p.insert_many(c.push_front ? 0 : p.size(), refs,
                              c.push_front ? AdaptivePma::EndpointBias::front : AdaptivePma::EndpointBias::back);
            }
            if (c.push_front) {
                model.insert(model.begin(), refs.begin(), refs.end());
            } else {
                model.insert(model.end(), refs.begin(), refs.end());
            }
        };
        const auto pop = [&] {
            const std::uint64_t n = std::min<std::uint64_t>(c.batch == 1 ? 1 : 5, model.size());
            if (c.batch == 1) {
                const ListValueRef got = p.erase(c.pop_front ? 0 : p.size() - 1);
                ASSERT_EQ(got, c.pop_front ? model.front() : model.back()) << step;
            } else {
                p.erase_range(c.pop_front ? 0 : p.size() - n, n);
            }
            if (c.pop_front) {
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                model.erase(model.end() - static_cast<std::ptrdiff_t>(n), model.end());
            }
        };
        for (std::uint32_t i = 0; i < kPushed / c.batch; ++i) {
            push();
            check();
        }
        // Steady rotation at the full length, then drain to empty.
        for (std::uint32_t i = 0; i < kPushed / c.batch; ++i) {
            pop();
            push();
            check();
        }
        while (!model.empty()) {
            pop();
            check();
        }
        EXPECT_EQ(p.capacity(), 0u);
    }
}

// Stored forms: the raw kind loses its tag and takes the marker; others are kept whole.
TEST(ListValueArenaTest, StoredFormsAndReadBack) {
    ListValueArena a(65536, 1.189207115002721, StringEncodingOptions{}, StringCompressionMode::forbid);
    const ListValueRef empty = a.append("");
    EXPECT_EQ(empty.length, 0u);
    EXPECT_NE(empty.block & ListValueArena::kRawMarker, 0u);
    EXPECT_EQ(a.block_count(), 0u);
    const ListValueRef number = a.append("12345");
    EXPECT_EQ(number.block & ListValueArena::kRawMarker, 0u);
    const std::string text(200, 't');
    const ListValueRef raw = a.append(text);
    EXPECT_EQ(raw.length, 200u);
    EXPECT_NE(raw.block & ListValueArena::kRawMarker, 0u);
    EXPECT_EQ(a.view(empty).to_string(), "");
    EXPECT_EQ(a.view(number).to_string(), "12345");
    EXPECT_EQ(a.view(raw).to_string(), text);
    EXPECT_THROW(a.append(std::string(70000, 'x')), std::length_error);
    a.check_invariants();

    // A value that does not fit the rest of a full-size block starts the next one.
    ListValueArena b(65536, 1.189207115002721, StringEncodingOptions{}, StringCompressionMode::forbid);
    b.append(std::string(40000, 'a'));
    const ListValueRef second = b.append(std::string(40000, 'b'));
    EXPECT_EQ(second.block & 0x7FFFFFFFu, 1u);
    EXPECT_EQ(second.offset, 0u);
    EXPECT_EQ(b.view(second).to_string(), std::string(40000, 'b'));

    ListValueArena c(2097152, 1.189207115002721, StringEncodingOptions{}, StringCompressionMode::forbid);
    const std::string body(10000, 'v');
    const std::vector<std::string_view> bodies(100, body);  // 1,000,000 bytes in all
    c.assign_raw(bodies, true);
    EXPECT_EQ(c.block_count(), 1u);
    EXPECT_EQ(c.cursor(), 1000000u);
    c.shrink_to_fit();
    c.check_invariants();
}

// Dead bytes compact the arena at 64 KiB and as much as is live, not before.
TEST(ListValueArenaTest, CompactionThreshold) {
    struct Case {
        std::uint64_t dead_a, dead_b, extra_live;
        bool compacts;
    };
    for (const Case& c :
         {Case{32768, 32767, 0, false}, Case{32768, 32768, 0, true}, Case{32768, 32768, 1, false}}) {
        List list(pma_options(0));
        list.insert(0, std::string(c.dead_a, 'a'));
        list.insert(1, std::string(c.dead_b, 'b'));
        list.insert(2, std::string(32768, 'c'));
        list.insert(3, std::string(32768, 'd'));
        if (c.extra_live > 0) list.insert(4, std::string(c.extra_live, 'e'));
        list.erase(0);
        list.erase(0);
        const ListMemoryStats s = list.memory_stats();
        EXPECT_EQ(s.value_dead_bytes, c.compacts ? 0 : c.dead_a + c.dead_b)
            << c.dead_b << " " << c.extra_live;
        EXPECT_EQ(s.value_live_bytes, 65536 + c.extra_live);
        EXPECT_EQ(contents(list).front(), std::string(32768, 'c'));
        list.check_invariants();
    }
    // Suspended while a forked child shares the blocks.
    List list(pma_options(0));
    for (char ch : {'a', 'b', 'c'}) list.insert(list.size(), std::string(40000, ch));
    ++detail::arena_compaction_suspensions;
    list.erase(0);
    list.erase(0);
    list.compact();
    EXPECT_EQ(list.memory_stats().value_dead_bytes, 80000u);
    --detail::arena_compaction_suspensions;
    list.compact();
    EXPECT_EQ(list.memory_stats().value_dead_bytes, 0u);
    EXPECT_EQ(contents(list), std::vector<std::string>{std::string(40000, 'c')});
}

TEST(PmaListTest, MemoryStatsOfThePackedForm) {
    List list(pma_options(0));
    list.insert(0, "hello");
    const ListMemoryStats s = list.memory_stats();
    EXPECT_EQ(s.implementation, ListImplementation::pma);
    EXPECT_EQ(s.order_capacity, 8u);
    EXPECT_EQ(s.order_front_slack, 5u);
    EXPECT_EQ(s.order_back_slack, 2u);
    EXPECT_EQ(s.value_live_bytes, 5u);
    EXPECT_EQ(s.order_allocated_bytes, 8u * 4 + 8u * 2 + 8u + 2u * 4);
    EXPECT_EQ(s.total_allocated_bytes,
              s.object_allocated_bytes + s.value_allocated_bytes + s.order_allocated_bytes);
    list.erase(0);
    EXPECT_EQ(list.memory_stats().order_front_slack, 0u);  // empty: capacity 0

    // Promotion keeps the small form's values and their stored kinds; popping demotes.
    List small(pma_options(4));
    for (const char* v : {"1", "", "text", "-7"}) small.insert(small.size(), v);
    small.insert(small.size(), "fifth");
    ASSERT_NE(small.pma(), nullptr);
    EXPECT_EQ(contents(small), (std::vector<std::string>{"1", "", "text", "-7", "fifth"}));
    EXPECT_EQ(small.pop_endpoint(1, false), std::vector<std::string>{"fifth"});
    EXPECT_TRUE(small.is_small());
    EXPECT_EQ(contents(small), (std::vector<std::string>{"1", "", "text", "-7"}));
}

using testing::Ceiling;

using Setup = void (*)(List&);
using Change = void (*)(List&);

// Runs `change` under every budget that refuses a different charge: after a refusal at a point
// that accepted S bytes, the next room grows from S until a later charge is the one refused.
// Every refusal must leave the values as they were and the list sound (its slots inside its
// arena, dead bytes exact); the last run succeeds. A removal may have taken effect before an
// upkeep step was refused. Returns how many refusals were seen.
int refuse_every_charge(const char* name, std::shared_ptr<ListOptions> options, Setup setup, Change change,
                        bool removal = false) {
    int refusals = 0;
    std::uint64_t room = 0;
    std::uint64_t accepted = 0;
    for (int attempt = 0; attempt < 4000; ++attempt) {
        List list(options);
        setup(list);
        const std::vector<std::string> before = contents(list);
        bool refused = false;
        try {
            Ceiling ceiling(room);
            change(list);
        } catch (const MaxMemoryExceeded&) {
            refused = true;
        }
        EXPECT_NO_THROW(list.check_invariants()) << name << " room " << room;
        if (!refused) return refusals;
        if (!removal) {
            EXPECT_EQ(contents(list), before) << name << " room " << room;
        }
        ++refusals;
        // The next charge point: the smallest room whose run gets past this one (a refusal that
        // accepted more, or success). Doubling finds a bound, bisection the point itself.
        const auto passes = [&](std::uint64_t r, std::uint64_t& got) {
            List trial(options);
            setup(trial);
            Ceiling c(r);
            try {
                change(trial);
            } catch (const MaxMemoryExceeded&) {
                got = c.budget.reserved;
                return got > accepted;
            }
            got = ~0ull;
            return true;
        };
        std::uint64_t got = 0;
        std::uint64_t lo = room;
        std::uint64_t hi = room + 1;
        while (!passes(hi, got)) {
            lo = hi;
            hi = room + 2 * (hi - room);
        }
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            std::uint64_t g = 0;
            if (passes(mid, g)) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        passes(hi, got);
        room = hi;
        if (got != ~0ull) accepted = got;
    }
    ADD_FAILURE() << name << ": never succeeded";
    return refusals;
}

void base_values(List& l) {
    for (int i = 0; i < 300; ++i)
        l.insert(l.size(), i % 3 == 0 ? std::to_string(i) : std::string(40 + i % 90, 'a' + i % 7));
}

TEST(PmaListMemoryTest, RefusalAtEveryChargeLeavesTheListAsItWas) {
    struct Named {
        const char* name;
        Change change;
        bool removal;
        bool refusable;
    };
    const Named changes[] = {
        {"insert middle", [](List& l) { l.insert(l.size() / 2, std::string(60000, 'm')); }, false, true},
        {"push batch back",
         [](List& l) {
             const std::vector<std::string> b(200, std::string(300, 'n'));
             const std::vector<std::string_view> v(b.begin(), b.end());
             l.ensure_full();
             l.insert_full_batch(v, false);
         },
         false, true},
        {"push batch front",
         [](List& l) {
             const std::vector<std::string> b(200, std::string(300, 'f'));
             const std::vector<std::string_view> v(b.begin(), b.end());
             l.ensure_full();
             l.insert_full_batch(v, true);
         },
         false, true},
        {"set long", [](List& l) { l.set(3, std::string(60000, 'L')); }, false, true},
        {"assign",
         [](List& l) {
             const std::vector<std::string> b(500, std::string(200, 's'));
             const std::vector<std::string_view> v(b.begin(), b.end());
             l.assign(v);
         },
         false, true},
        {"assign raw",
         [](List& l) {
             const std::vector<std::string> b(500, std::string(200, 'r'));
             const std::vector<std::string_view> v(b.begin(), b.end());
             l.assign_raw(v);
         },
         false, true},
        {"optimise",
         [](List& l) {
             l.pop_endpoint(200, true);
             l.compact();
         },
         true, true},
        // Shrinks, compactions and demotion on the way are upkeep: a removal is never refused.
        {"erase many",
         [](List& l) {
             while (l.size() > 40) l.erase(l.size() / 2);
         },
         true, false},
    };
    for (const Named& c : changes) {
        for (const std::uint64_t small_limit : {std::uint64_t{32}, std::uint64_t{0}}) {
            const int refusals =
                refuse_every_charge(c.name, pma_options(small_limit), base_values, c.change, c.removal);
            EXPECT_EQ(refusals > 0, c.refusable) << c.name << " " << refusals;
        }
    }
    // Promotion from the small form.
    EXPECT_GT(refuse_every_charge(
                  "promote", pma_options(32),
                  [](List& l) {
                      for (int i = 0; i < 32; ++i) l.insert(l.size(), "v" + std::to_string(i));
                  },
                  [](List& l) { l.insert(l.size(), "one more"); }),
              0);
}

// A compaction whose fresh arena reaches arena position 2^31 must widen the order before it
// repoints the first slot: refused there, every slot still points into the kept old arena.
TEST(PmaListMemoryTest, CompactionPastTheNarrowReachWidensFirst) {
    const auto setup = [](List& l) {
        for (int i = 0; i < 6; ++i) l.insert(l.size(), std::string(30000, static_cast<char>('a' + i)));
        l.erase(0);
        l.erase(0);  // 60,000 dead: not yet compacted
    };
    detail::list_compaction_origin_for_test = (1ull << 31) - 65536;
    EXPECT_GT(refuse_every_charge("compact past 2^31", pma_options(0), setup, [](List& l) { l.compact(); }),
              0);
    List list(pma_options(0));
    setup(list);
    list.compact();
    detail::list_compaction_origin_for_test = 0;
    ASSERT_NE(list.pma(), nullptr);
    EXPECT_TRUE(list.pma()->order.wide());
    EXPECT_EQ(list.memory_stats().value_dead_bytes, 0u);
    EXPECT_EQ(contents(list).back(), std::string(30000, 'f'));
    list.check_invariants();
}

}  // namespace
}  // namespace skelda::core
