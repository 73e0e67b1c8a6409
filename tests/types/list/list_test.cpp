// The list value against a std::deque reference, and the byte layout of its small form.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "types/list/list_ceiling.h"
#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "types/list/list.h"
#include "types/list/list_snapshot.h"

namespace skelda::core {
namespace {

// Each call builds a fresh options object, so no two lists in these tests share settings. A
// `small_limit` of 0 means the list may never take the small form, which the model test asserts
// after every step.
std::shared_ptr<ListOptions> options_with(std::uint64_t small_limit, bool verbatim = false,
                                          ListImplementation impl = ListImplementation::segmented,
                                          std::uint64_t chunk_bytes = 2097152) {
    auto o = std::make_shared<ListOptions>();
    o->implementation = impl;
    o->chunk_bytes = chunk_bytes;
    o->listpack_max_entries = small_limit;
    o->string_encoding.set_verbatim(verbatim);
    return o;
}

// `for_range` hands out views into the stored entries. `to_string` turns each into its own string,
// so the result stays valid after the list changes and can serve as the "before" side of a
// comparison.
std::vector<std::string> contents(const List& list) {
    std::vector<std::string> out;
    list.for_range(0, list.size(), [&](const EncodedStringView& v) { out.push_back(v.to_string()); });
    return out;
}

// Gives the model the same vector type as the list's contents, so one `EXPECT_EQ` compares the two
// and prints both on failure.
std::vector<std::string> contents(const std::deque<std::string>& d) { return {d.begin(), d.end()}; }

// Values of every stored kind: integers, UUID-like text, short and long raw text, empty.
std::string random_value(std::mt19937_64& rng) {
    // The narrow ranges matter: integers run from -1000 to 999 and short texts use three letters,
    // so duplicates turn up and removal by value has more than one match to find. The 100 to 299
    // byte texts straddle the step from 126 to 127 bytes, where the small form's prefix grows from
    // one byte to three.
    switch (rng() % 6) {
        case 0: return std::to_string(static_cast<std::int64_t>(rng() % 2000) - 1000);
        case 1: return "";
        case 2: return std::string(1 + rng() % 20, static_cast<char>('a' + rng() % 3));
        case 3: return std::string(100 + rng() % 200, 'q');  // long prefix
        case 4: return std::to_string(rng());
        default: return std::string(1000 + rng() % 3000, 'z');  // few per leaf by bytes
    }
}

// One row of the model test. The two defaulted fields let a row with only a limit and a flag stand
// for the segmented implementation with 2 MiB chunks.
struct Case {
    std::uint64_t small_limit;
    bool verbatim;
    ListImplementation impl = ListImplementation::segmented;
    std::uint64_t chunk_bytes = 2097152;
};

class ListModelTest : public ::testing::TestWithParam<Case> {};

// Each step draws one of eleven operations, applies it to the list and to the deque, then checks
// structure and size. A draw whose guard fails, such as an erase on an empty list, changes nothing
// and the step only repeats the checks. Compaction comes about once in 220 steps and a whole
// assignment about once in 440, so 4000 steps see roughly 18 and 9 of them.
TEST_P(ListModelTest, MatchesDequeOverRandomOperations) {
    const Case c = GetParam();
    List list(options_with(c.small_limit, c.verbatim, c.impl, c.chunk_bytes));
    std::deque<std::string> model;
    // The seed depends on the case alone, so a failing step number comes back on the next run of
    // the same build.
    std::mt19937_64 rng(c.small_limit * 7 + c.verbatim + 3 * static_cast<unsigned>(c.impl));
    bool was_full = false;
    for (int step = 0; step < 4000; ++step) {
        const std::uint64_t n = model.size();
        const unsigned op = rng() % 11;
        if (op <= 1) {  // end pushes, single or as a batch
            const bool front = op == 0;
            // A quarter of the batches hold 1 to 300 values and the rest 1 to 3, so both the bulk
            // path and the value-by-value path below are taken.
            std::vector<std::string> values(1 + rng() % (rng() % 4 == 0 ? 300 : 3));
            for (auto& v : values) v = random_value(rng);
            const std::vector<std::string_view> views(values.begin(), values.end());
            // A batch larger than `small_room()` goes in as a whole, and the list must already be
            // in the full form for that, hence `ensure_full()` first. A smaller one is inserted
            // value by value, each front value at position 0.
            if (views.size() > list.small_room()) {
                list.ensure_full();
                list.insert_full_batch(views, front);
            } else {
                for (auto v : views) list.insert(front ? 0 : list.size(), v);
            }
            // Pushing one by one at the front reverses the batch: a, b, c end up as c, b, a. Both
            // list paths above must give that same order. `SegmentedList::insert_many` differs, as
            // it keeps the order of its batch.
            for (auto& v : values) front ? model.push_front(v) : model.push_back(v);
        } else if (op == 2) {
            // The range includes n, which appends, and the modulus n + 1 keeps the draw valid on
            // an empty list.
            const std::uint64_t pos = rng() % (n + 1);
            const std::string v = random_value(rng);
            list.insert(pos, v);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), v);
        } else if (op == 3 && n > 0) {
            const std::uint64_t pos = rng() % n;
            // `erase` returns the removed value, so it is compared with the model before the model
            // drops its own copy.
            EXPECT_EQ(list.erase(pos), model[pos]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
        } else if (op == 4 || op == 5) {
            const bool front = op == 4;
            // k may be 0 or larger than the list, and this branch also runs on an empty one.
            // `pop_endpoint` must then return just what was there, in pop order: popping 2 from
            // the tail of a, b, c gives c, b.
            const std::uint64_t k = rng() % (rng() % 3 == 0 ? 250 : 4);
            const std::vector<std::string> got = list.pop_endpoint(k, front);
            std::vector<std::string> want;
            for (std::uint64_t i = 0; i < k && !model.empty(); ++i) {
                want.push_back(front ? model.front() : model.back());
                front ? model.pop_front() : model.pop_back();
            }
            EXPECT_EQ(got, want);
        } else if (op == 6 && n > 0) {
            const std::uint64_t pos = rng() % n;
            const std::string v = random_value(rng);
            list.set(pos, v);
            model[pos] = v;
        } else if (op == 7 && n > 0) {
            // Taken from the model so that at least one match exists, and copied because the
            // erasures below would invalidate a reference into the deque.
            const std::string v = model[rng() % n];
            // Ranges from -2 to 2. Zero removes every match, a positive count removes that many
            // from the head, a negative one that many from the tail. With a, b, a and value a, a
            // count of -1 leaves a, b.
            const std::int64_t count = static_cast<std::int64_t>(rng() % 5) - 2;
            std::uint64_t want = 0;
            if (count >= 0) {
                for (auto it = model.begin();
                     it != model.end() && (count == 0 || want < static_cast<std::uint64_t>(count));) {
                    // After an erasure the iterator already stands on the following element, so it
                    // advances only when nothing was removed. Otherwise the second of two adjacent
                    // duplicates would be skipped.
                    if (*it == v) {
                        it = model.erase(it);
                        ++want;
                    } else {
                        ++it;
                    }
                }
            } else {
                // The index is signed so that the loop can end at -1. Erasing at i shifts only the
                // elements behind it, so stepping down to i - 1 still visits each remaining
                // element once.
                for (std::int64_t i = static_cast<std::int64_t>(model.size()) - 1;
                     i >= 0 && want < static_cast<std::uint64_t>(-count); --i) {
                    if (model[static_cast<std::size_t>(i)] == v) {
                        model.erase(model.begin() + i);
                        ++want;
                    }
                }
            }
            EXPECT_EQ(list.remove(v, count), want);
        } else if (op == 8 && n > 0) {
            const std::uint64_t pos = rng() % n;
            EXPECT_EQ(list.view(pos).to_string(), model[pos]);
            // Up to 199 values are requested from a random start, so the range often runs past the
            // end. `for_range` must stop at the last value, as the `min` in the expected range
            // does.
            const std::uint64_t len = rng() % 200;
            std::vector<std::string> got;
            list.for_range(pos, len, [&](const EncodedStringView& v) { got.push_back(v.to_string()); });
            const std::vector<std::string> want(
                model.begin() + static_cast<std::ptrdiff_t>(pos),
                model.begin() + static_cast<std::ptrdiff_t>(std::min(n, pos + len)));
            EXPECT_EQ(got, want);
        } else if (op == 9 && rng() % 20 == 0) {
            list.compact();
        } else if (op == 10 && rng() % 40 == 0) {
            // The size may be 0, so replacing the whole content with nothing is covered too.
            std::vector<std::string> values(rng() % 400);
            for (auto& v : values) v = random_value(rng);
            const std::vector<std::string_view> views(values.begin(), values.end());
            list.assign(views);
            model.assign(values.begin(), values.end());
        }
        // `check_invariants` reports damage by throwing. Asserting it at every step ties broken
        // structure to the operation that caused it, instead of to a wrong value read many steps
        // later.
        ASSERT_NO_THROW(list.check_invariants()) << "step " << step;
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        if (c.small_limit == 0) {
            ASSERT_FALSE(list.is_small());
        }
        // Remembered for the last check of the test: a run that stayed in the small form
        // throughout would pass every comparison without touching the full implementation.
        if (!list.is_small()) was_full = true;
        // No gap between promotion and demotion: a full list at or under the limit holds a
        // value the small form cannot take.
        if (!list.is_small() && c.small_limit > 0 && list.size() <= c.small_limit && step % 50 == 0) {
            // The probe starts empty with the same options and takes the values in order, each at
            // the end. If `try_insert_small` accepts them all, the list could have been small and
            // the assertion fails. The loop stops at the first refusal, which is the evidence
            // wanted.
            List probe(options_with(c.small_limit, c.verbatim, c.impl, c.chunk_bytes));
            std::vector<std::string> values = contents(list);
            bool fits = true;
            for (std::size_t i = 0; i < values.size() && fits; ++i)
                fits = probe.try_insert_small(i, values[i]);
            ASSERT_FALSE(fits) << "step " << step;
        }
        // A full comparison reads the whole list, so it runs on one step in 97. The comparison
        // after the loop covers whatever the last steps changed.
        if (step % 97 == 0) {
            ASSERT_EQ(contents(list), contents(model)) << "step " << step;
        }
    }
    EXPECT_EQ(contents(list), contents(model));
    EXPECT_TRUE(was_full);
}

// Both implementations run with limits 0, 4, 32 and 200, and with verbatim storage at 32. The
// first four `pma` rows use 65,536-byte chunks, while the last keeps the 2 MiB default.
INSTANTIATE_TEST_SUITE_P(Forms, ListModelTest,
                         ::testing::Values(Case{32, false}, Case{4, false}, Case{0, false}, Case{32, true},
                                           Case{200, false}, Case{32, false, ListImplementation::pma, 65536},
                                           Case{4, false, ListImplementation::pma, 65536},
                                           Case{0, false, ListImplementation::pma, 65536},
                                           Case{32, true, ListImplementation::pma, 65536},
                                           Case{200, false, ListImplementation::pma}));

// Tail pops read the last leaf through a per-thread record of its entry offsets. Runs of tail pops
// on two lists in turn (each takes the record over from the other), with every other kind of
// change to the last leaf in between: same-size and resized sets of the last values, inserts
// near the end, pushes at both ends, removals, batch pops, re-cuts, compaction and demotion.
TEST(SegmentedListTest, TailPopsMatchTheModelAcrossEveryOtherChange) {
    std::mt19937_64 rng(11);
    // The first list can never be small. The second has a limit of 8, so it may return to the
    // small form when enough of its values are removed.
    List lists[2] = {List(options_with(0)), List(options_with(8))};
    std::deque<std::string> models[2];
    const auto small_value = [&] { return std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)); };
    for (int step = 0; step < 6000; ++step) {
        const int which = static_cast<int>(rng() % 2);
        List& list = lists[which];
        std::deque<std::string>& model = models[which];
        const std::uint64_t n = model.size();
        const unsigned op = static_cast<unsigned>(rng() % 12);
        // Below 40 values the step always refills, whatever the draw. The other branches rely on
        // this: they compute n - 1 and call `model.back()` without testing for an empty list.
        if (n < 40 || op == 0) {
            std::vector<std::string> values(1 + rng() % 150);
            for (auto& v : values) v = rng() % 4 == 0 ? random_value(rng) : small_value();
            const std::vector<std::string_view> views(values.begin(), values.end());
            const bool front = rng() % 3 == 0;
            list.ensure_full();
            list.insert_full_batch(views, front);
            for (auto& v : values) front ? model.push_front(v) : model.push_back(v);
        } else if (op <= 5) {  // a run of tail pops
            for (int k = static_cast<int>(1 + rng() % 6); k > 0 && !model.empty(); --k) {
                // The index follows the model's size, which shrinks with the list, so every call
                // erases the current last value. Up to six in a row let later pops use the record
                // that an earlier one left behind.
                ASSERT_EQ(list.erase(model.size() - 1), model.back()) << "step " << step;
                model.pop_back();
            }
        } else if (op == 6) {  // the last values rewritten, in place or resized
            // Picks one of the last three values. Half of the rewrites keep the text length and
            // the others use 4 to 6 bytes. Equal text length need not mean equal stored size,
            // because a number may be held packed and its replacement as text.
            const std::uint64_t pos = n - 1 - rng() % std::min<std::uint64_t>(n, 3);
            const std::string v =
                rng() % 2 == 0 ? std::string(model[pos].size(), 'S') : small_value() + "xyz";
            list.set(pos, v);
            model[pos] = v;
        } else if (op == 7) {
            // Lands at the end or up to three values before it, so the entry offsets near the tail
            // shift or gain a neighbour.
            const std::uint64_t pos = n - rng() % std::min<std::uint64_t>(n + 1, 4);
            const std::string v = small_value();
            list.insert(pos, v);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), v);
        } else if (op == 8) {
            // Reaches back up to 200 values, more than the 128 a leaf can hold, so the erasure may
            // hit the last leaf or one before it.
            const std::uint64_t pos = n - 1 - rng() % std::min<std::uint64_t>(n, 200);
            EXPECT_EQ(list.erase(pos), model[pos]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
        } else if (op == 9) {
            const bool front = rng() % 2 == 0;
            const std::uint64_t k = 1 + rng() % 20;
            // k is at most 20 and the list holds at least 40 values here, so `got` has exactly k
            // entries and indexing it below is valid.
            const std::vector<std::string> got = list.pop_endpoint(k, front);
            for (std::uint64_t i = 0; i < k && !model.empty(); ++i) {
                ASSERT_EQ(got[i], front ? model.front() : model.back());
                front ? model.pop_front() : model.pop_back();
            }
        } else if (op == 10) {
            // Removing the value found at the tail guarantees that the last entry changes. It is
            // copied because the model's own element is erased in the loop.
            const std::string v = model.back();
            std::uint64_t removed = 0;
            for (auto it = model.begin(); it != model.end();) {
                if (*it == v) {
                    it = model.erase(it);
                    ++removed;
                } else {
                    ++it;
                }
            }
            EXPECT_EQ(list.remove(v, 0), removed);
        } else {
            list.compact();
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        if (!model.empty()) {
            // Reading the last value after every step pins a mismatch at the tail to the step that
            // made it. The complete comparison is left to every fiftieth step.
            ASSERT_EQ(list.view(model.size() - 1).to_string(), model.back()) << "step " << step;
        }
        if (step % 50 == 0) {
            ASSERT_NO_THROW(list.check_invariants()) << "step " << step;
            ASSERT_EQ(contents(list), contents(model)) << "step " << step;
        }
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(contents(lists[i]), contents(models[i]));
}

// ---------------------------------------------------------------- small form layout

struct LayoutCase {
    std::string value;
    std::string entry;  // the bytes after the header
};

// Fixes the stored bytes exactly. Raw text up to 126 bytes has one prefix byte, 0x80 plus the
// length: 0x83 for 3 bytes, 0xFE for 126. The next value, 0xFF, announces a two-byte length with
// the low byte first, so 127 bytes start with FF 7F 00. That is why the one-byte form ends at 126.
TEST(ListListpackTest, EntryBytesByStoredKind) {
    const StringEncodingOptions enc{};
    // The byte strings carry explicit lengths because one contains a zero byte, which would end a
    // plain literal. The literal after `\x83` is split because a, b and c are hex digits and would
    // be read as part of the escape.
    const std::vector<LayoutCase> cases = {
        {"", std::string("\x80", 1)},  // raw marker, length 0
        {"abc", std::string("\x83"
                            "abc",
                            4)},            // raw without its tag
        {"7", std::string("\x01\x07", 2)},  // packed integer, tag kept
        {std::string(126, 'x'), std::string(1, '\xFE') + std::string(126, 'x')},
        {std::string(127, 'x'), std::string("\xFF\x7F\x00", 3) + std::string(127, 'x')},
    };
    for (const LayoutCase& c : cases) {
        ListListpack lp;
        ASSERT_TRUE(lp.insert(0, c.value, 32, enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
        // The entries start after an 8-byte header, which `payload()` does not count. The failure
        // message prints the value's length, since the longest value has 127 characters.
        EXPECT_EQ(std::string(lp.blob() + 8, lp.payload()), c.entry) << c.value.size();
        EXPECT_EQ(ListListpack::view_entry(lp.blob() + 8, enc).to_string(), c.value);
        lp.check_invariants();
    }
}

TEST(ListListpackTest, LimitsAreExact) {
    const StringEncodingOptions enc{};
    // One 65,534-byte raw value: 8 + 3 + 65,534 = one byte under the limit; an empty value fits.
    ListListpack lp;
    const std::string big(65534, 'r');
    ASSERT_TRUE(lp.insert(0, big, 32, enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    EXPECT_EQ(lp.blob_bytes(), 65545u);
    // The blob stands at 65,545 bytes and the limit is 65,546. "ab" needs three more bytes and is
    // refused, while an empty value needs one and fits. A refusal returns false and leaves the
    // blob usable, as the following insert shows.
    EXPECT_FALSE(lp.insert(1, "ab", 32, enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    EXPECT_TRUE(lp.insert(1, "", 32, enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    // Verbatim 65,535 bytes fill the limit exactly.
    StringEncodingOptions verbatim{};
    verbatim.set_verbatim(true);
    ListListpack v;
    ASSERT_TRUE(v.insert(0, std::string(65535, 'v'), 32, verbatim, StringCompressionMode::allow,
                         ListListpack::kBlobLimit));
    // 8 header bytes, 3 prefix bytes and 65,535 bytes of text make 65,546, so a blob exactly at
    // the limit is allowed.
    EXPECT_EQ(v.blob_bytes(), ListListpack::kBlobLimit);
    // The entry limit counts entries.
    ListListpack small;
    // Each "x" takes 2 bytes, so four of them would need only 16 of the 100 bytes allowed. The
    // fourth insert can therefore fail on the entry limit of 3 and on nothing else.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.insert(0, "x", 3, enc, StringCompressionMode::allow, 100));
    EXPECT_FALSE(small.insert(0, "x", 3, enc, StringCompressionMode::allow, 100));
    // Erasing everything frees the blob.
    small.erase_range(0, 10);
    // The erase asked for 10 entries where 3 existed, so a count past the end is cut to what is
    // there.
    EXPECT_TRUE(small.empty());
}

TEST(ListListpackTest, SameSizeSetRewritesInPlace) {
    const StringEncodingOptions enc{};
    ListListpack lp;
    ASSERT_TRUE(lp.insert(0, "abc", 32, enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    // "xyz" is stored in the same 4 bytes as "abc", so the set must keep this address. "12" has
    // another stored size, so for that one only the value read back and the invariants are
    // checked, not where the blob lies.
    const char* before = lp.blob();
    ASSERT_TRUE(lp.set(0, "xyz", enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    EXPECT_EQ(lp.blob(), before);
    ASSERT_TRUE(lp.set(0, "12", enc, StringCompressionMode::allow, ListListpack::kBlobLimit));
    EXPECT_EQ(ListListpack::view_entry(lp.blob() + 8, enc).to_string(), "12");
    lp.check_invariants();
}

// ---------------------------------------------------------------- segmented leaves

std::vector<std::uint32_t> leaf_sizes(const SegmentedList& s) {
    // Lists the entries per leaf from head to tail. Two lists with equal contents may be cut
    // differently, so this is what the shape tests compare.
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.leaf_count(); ++i) out.push_back(s.leaf(i).size());
    return out;
}

// With one-byte values the leaf is bounded by its 128 entries, far below the byte limit: 300
// values give 128, 128 and 44. Only the last block reaches the byte limit, through two values that
// need about 80,000 bytes together.
TEST(SegmentedListTest, LeafShapes) {
    const StringEncodingOptions enc{};
    std::vector<std::string> values(300, "v");
    std::vector<std::string_view> views(values.begin(), values.end());
    {
        SegmentedList s(enc, StringCompressionMode::allow);
        s.insert_many(0, views);
        EXPECT_EQ(leaf_sizes(s), (std::vector<std::uint32_t>{128, 128, 44}));
        // Full end leaves get a new one-entry leaf.
        s.insert(0, "h");
        EXPECT_EQ(leaf_sizes(s).front(), 1u);
        s.check_invariants();
    }
    {
        // A full middle leaf splits evenly.
        SegmentedList s(enc, StringCompressionMode::allow);
        s.insert_many(0, std::span(views).first(128));
        // The single leaf holds 128 entries, and position 5 is inside it. The 129 entries that
        // result are divided into 65 and 64.
        s.insert(5, "m");
        EXPECT_EQ(leaf_sizes(s), (std::vector<std::uint32_t>{65, 64}));
        s.check_invariants();
    }
    {
        // Popping 200 from the head of 128, 128, 44 merges the remaining 56 and 44.
        SegmentedList s(enc, StringCompressionMode::allow);
        s.insert_many(0, views);
        // The first 128 pops empty the first leaf and the other 72 leave 56 in the second. 56 and
        // 44 make 100, which fits one leaf, so the two are joined.
        s.erase_endpoint(0, 200);
        EXPECT_EQ(leaf_sizes(s), (std::vector<std::uint32_t>{100}));
        s.check_invariants();
    }
    {
        // Two 40,000-byte values cannot share a leaf; compaction leaves them.
        SegmentedList s(enc, StringCompressionMode::allow);
        const std::string big(40000, 'b');
        s.insert(0, big);
        s.insert(1, big);
        s.compact();
        EXPECT_EQ(leaf_sizes(s), (std::vector<std::uint32_t>{1, 1}));
        s.check_invariants();
    }
}

// Stored bodies (a snapshot load) are cut into leaves by their exact entry size: two bodies of
// 32,766 bytes (3-byte prefix) fill a leaf to its last byte, one byte more parts them.
TEST(SegmentedListTest, RawBodiesFillLeavesToTheByte) {
    struct Row {
        std::size_t body;
        std::vector<std::uint32_t> leaves;
    };
    // Two entries of 32,766 + 3 bytes and the 8-byte header give exactly 65,546. With bodies of
    // 32,767 bytes a pair needs 65,548, so each of the four values gets a leaf of its own.
    for (const Row& row : {Row{32766, {2, 2}}, Row{32767, {1, 1, 1, 1}}}) {
        const std::vector<std::string> values(4, std::string(row.body, 'r'));
        SegmentedList s(StringEncodingOptions{}, StringCompressionMode::allow);
        s.assign_raw(std::vector<std::string_view>(values.begin(), values.end()));
        EXPECT_EQ(leaf_sizes(s), row.leaves) << row.body;
        s.check_invariants();
    }
}

// Many leaves, so that structural changes at the head, in the middle and at the tail all move
// the leaf index; the index and the counts are checked after every step.
TEST(SegmentedListTest, IndexStaysExactAcrossStructuralChanges) {
    const StringEncodingOptions enc{};
    SegmentedList s(enc, StringCompressionMode::allow);
    std::deque<std::string> model;
    std::mt19937_64 rng(99);
    std::vector<std::string> initial;
    // Every initial value is distinct, so a lookup that lands one position off returns a visibly
    // wrong string. At 128 per leaf, 6000 values make 47 leaves.
    for (int i = 0; i < 6000; ++i) initial.push_back("i" + std::to_string(i));
    s.insert_many(0, std::vector<std::string_view>(initial.begin(), initial.end()));
    model.assign(initial.begin(), initial.end());
    for (int step = 0; step < 2500; ++step) {
        const std::uint64_t n = model.size();
        const std::string v = "s" + std::to_string(step);
        switch (rng() % 6) {
            case 0: {
                // k may be larger than the list. `erase_endpoint` from the head must then stop at
                // the end, as `min` makes the model do.
                const std::uint64_t k = rng() % 300;
                s.erase_endpoint(0, k);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
                break;
            }
            case 1: {
                // Here k is cut to n beforehand, since the start n - k is unsigned and would wrap
                // to a huge position if k were larger.
                const std::uint64_t k = std::min<std::uint64_t>(rng() % 300, n);
                if (k > 0) s.erase_endpoint(n - k, k);
                model.erase(model.end() - static_cast<std::ptrdiff_t>(k), model.end());
                break;
            }
            case 2:
                s.insert(0, v);
                model.push_front(v);
                break;
            case 3: {
                const std::uint64_t pos = rng() % (n + 1);
                s.insert(pos, v);
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), v);
                break;
            }
            case 4:
                if (n > 0) {
                    const std::uint64_t pos = rng() % n;
                    ASSERT_EQ(s.erase(pos), model[pos]);
                    model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
                }
                break;
            default: {
                // All values of a batch are equal. `insert_many` at the front keeps the batch
                // order while the model's `push_front` reverses it, and only equal values make the
                // two agree.
                std::vector<std::string> batch(1 + rng() % 200, v);
                const std::vector<std::string_view> views(batch.begin(), batch.end());
                const bool front = rng() % 2;
                s.insert_many(front ? 0 : s.size(), views);
                for (auto& b : batch) front ? model.push_front(b) : model.push_back(b);
                break;
            }
        }
        ASSERT_NO_THROW(s.check_invariants()) << "step " << step;
        ASSERT_EQ(s.size(), model.size());
        if (!model.empty()) {
            // One random lookup per step exercises the search from a position to its leaf without
            // reading the whole list each time.
            const std::uint64_t pos = rng() % model.size();
            ASSERT_EQ(s.view(pos).to_string(), model[pos]) << "step " << step;
        }
    }
}

// Head pushes and pops go through a gap of empty slots in front of the first leaf. A queue
// (pushes at one end, pops at the other) and a stack at the head must keep the leaves, the index
// and the count exact, and the gap must not outgrow the leaves however long the churn runs.
TEST(SegmentedListTest, HeadGapStaysExactAndBoundedUnderChurn) {
    const StringEncodingOptions enc{};
    struct Pattern {
        const char* name;
        bool push_front;
        bool pop_front;
    };
    for (const Pattern pat : {Pattern{"queue rpush/lpop", false, true}, Pattern{"queue lpush/rpop", true, false},
                              Pattern{"stack lpush/lpop", true, true}}) {
        SegmentedList s(enc, StringCompressionMode::allow);
        std::deque<std::string> model;
        std::mt19937_64 rng(7);
        std::uint64_t most_order_bytes = 0;
        for (int round = 0; round < 60; ++round) {
            // Grow by about 2,000, then shrink by about 1,500: the list crosses many leaves
            // while its length drifts up and down.
            const int pushes = 1500 + static_cast<int>(rng() % 1000);
            for (int i = 0; i < pushes; ++i) {
                // The round and the number together make each value unique within a pattern, so a
                // view of the wrong slot cannot match by chance.
                const std::string v = std::to_string(round) + ":" + std::to_string(i);
                if (pat.push_front) {
                    s.insert(0, v);
                    model.push_front(v);
                } else {
                    s.insert(s.size(), v);
                    model.push_back(v);
                }
            }
            // At most the current size, which keeps `s.size() - k` below from wrapping. A round
            // adds about 500 values on balance, so later rounds work on a longer list.
            const std::uint64_t pops = std::min<std::uint64_t>(model.size(), 1000 + rng() % 1000);
            for (std::uint64_t done = 0; done < pops;) {
                // Pieces of 1 to 40 are smaller than a full leaf, so most leaves are emptied over
                // several calls. The cut to `pops - done` makes the loop stop exactly at `pops`.
                const std::uint64_t k = std::min<std::uint64_t>(1 + rng() % 40, pops - done);
                if (pat.pop_front) {
                    s.erase_endpoint(0, k);
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
                } else {
                    s.erase_endpoint(s.size() - k, k);
                    model.erase(model.end() - static_cast<std::ptrdiff_t>(k), model.end());
                }
                done += k;
            }
            ASSERT_NO_THROW(s.check_invariants()) << pat.name << " round " << round;
            ASSERT_EQ(contents(model).size(), s.size()) << pat.name;
            for (int probe = 0; probe < 20 && !model.empty(); ++probe) {
                const std::uint64_t pos = rng() % model.size();
                ASSERT_EQ(s.view(pos).to_string(), model[pos]) << pat.name << " round " << round;
            }
            // Measured at the end of each round, and the largest value is kept, so a gap that grew
            // and was later given back still counts.
            most_order_bytes = std::max(most_order_bytes, s.order_bytes());
        }
        // The leaf vector holds the leaves, a gap of at most about twice as many and the
        // doubling slack: a few slots per leaf, never slots for every leaf ever popped.
        const std::uint64_t leaves_ever = 60 * 2500 / SegmentedList::kLeafLimit;
        // 2500 is an upper bound on the pushes of a round. With 128 entries per leaf, 60 rounds
        // could fill 150,000 / 128 = 1171 leaves. Keeping a slot for every popped leaf would
        // approach that number, whereas the leaves alive at the end are only about a fifth of it.
        EXPECT_LT(most_order_bytes, leaves_ever * (sizeof(ListListpack) + sizeof(std::uint32_t)))
            << pat.name;
        // Draining the list leaves no gap behind.
        s.erase_endpoint(0, s.size());
        // An empty list must have no leaves at all, and the insert that follows shows that it can
        // start again from that state.
        EXPECT_EQ(s.leaf_count(), 0u);
        ASSERT_NO_THROW(s.check_invariants()) << pat.name;
        s.insert(0, "again");
        EXPECT_EQ(s.view(0).to_string(), "again");
    }
}

// The value that cannot be encoded comes last, after 50 good ones. Code that stored values while
// encoding them would already have changed the list by the time it threw.
TEST(SegmentedListTest, BatchThatCannotBeEncodedChangesNothing) {
    const StringEncodingOptions enc{};
    SegmentedList s(enc, StringCompressionMode::allow);
    std::vector<std::string> values(50, "v");
    std::vector<std::string_view> views(values.begin(), values.end());
    s.insert_many(0, views);
    values.push_back(std::string(70000, 'x'));  // passes the encoded limit
    // The views are built again because `push_back` may have moved the vector's strings, which
    // would leave the old views dangling.
    views.assign(values.begin(), values.end());
    EXPECT_THROW(s.insert_many(s.size(), views), std::length_error);
    EXPECT_THROW(s.insert_many(0, views), std::length_error);
    EXPECT_EQ(s.size(), 50u);
    s.check_invariants();
}

// A batch pushed at an end whose leaf lies above the pool's largest block goes partly into that
// leaf (grown where it lies) and partly into new leaves beside it: the leaves are those of a
// greedy cut of leaf and batch together, the order is the pushes' order, and the pool's counters
// follow the leaves' bytes exactly.
TEST(SegmentedListTest, BatchesOntoALargeEndLeaf) {
    // `existing` must describe a single leaf that is already larger than the pool's largest block.
    // Both conditions are asserted before the push, so a changed constant cannot quietly turn the
    // rows into tests of another path.
    struct PushCase {
        const char* name;
        std::size_t value_bytes;
        std::size_t existing;  // one leaf of this many values
        std::size_t batch;
        bool at_front;
        std::vector<std::uint32_t> leaves;
    };
    // The filling starts at the existing leaf and moves outwards. 70 and 100 entries make 170, so
    // the old leaf is filled to 128 and 42 spill over, behind it for a back push and in front of
    // it for a front push. For long texts, 65 entries take 8 + 65 * 1003 = 65,203 bytes and a 66th
    // would pass the limit.
    const PushCase cases[] = {
        {"16-byte texts, back, fills and spills", 16, 70, 100, false, {128, 42}},
        {"16-byte texts, front, fills and spills", 16, 70, 100, true, {42, 128}},
        {"16-byte texts, back, fits", 16, 70, 10, false, {80}},
        {"16-byte texts, front, fits", 16, 70, 10, true, {80}},
        {"16-byte texts, back, several new leaves", 16, 61, 400, false, {128, 128, 128, 77}},
        {"16-byte texts, front, several new leaves", 16, 61, 400, true, {77, 128, 128, 128}},
        // 65 entries of 1,003 bytes fill a leaf by bytes.
        {"1000-byte texts, back, full by bytes", 1000, 60, 10, false, {65, 5}},
        {"1000-byte texts, front, full by bytes", 1000, 60, 10, true, {5, 65}},
        {"1000-byte texts, back, leaf takes none", 1000, 65, 3, false, {65, 3}},
    };
    const StringEncodingOptions enc{};
    detail::BlobPoolResource& pool = detail::blob_pool_resource();
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The pool is shared, so its counter may already include other blobs. Only the difference
        // from this point belongs to the list under test.
        const std::uint64_t requested_before = pool.requested;
        std::deque<std::string> model;
        std::vector<std::string> initial;
        for (std::size_t i = 0; i < c.existing; ++i) {
            // A number from 1000 up always has four digits here, so each value is unique and
            // exactly `value_bytes` long, which the expected leaf counts depend on.
            initial.push_back(std::string(c.value_bytes - 4, 'e') + std::to_string(1000 + i));
        }
        std::vector<std::string_view> initial_views(initial.begin(), initial.end());
        SegmentedList s(enc, StringCompressionMode::allow);
        s.insert_many(0, initial_views);
        model.assign(initial.begin(), initial.end());
        ASSERT_EQ(s.leaf_count(), 1u);
        ASSERT_GT(s.leaf(0).blob_bytes(), detail::BlobPoolResource::kLargestPooledBlock);

        std::vector<std::string> batch;
        for (std::size_t i = 0; i < c.batch; ++i) {
            batch.push_back(std::string(c.value_bytes - 4, 'b') + std::to_string(1000 + i));
        }
        std::vector<std::string_view> views(batch.begin(), batch.end());
        // A batch inserted at the front keeps its own order, so the model inserts the range as it
        // stands and does not push the values one by one.
        s.insert_many(c.at_front ? 0 : s.size(), views);
        if (c.at_front) {
            model.insert(model.begin(), batch.begin(), batch.end());
        } else {
            model.insert(model.end(), batch.begin(), batch.end());
        }
        s.check_invariants();
        EXPECT_EQ(leaf_sizes(s), c.leaves);
        std::vector<std::string> got;
        s.for_range(0, s.size(), [&](const EncodedStringView& v) { got.push_back(v.to_string()); });
        EXPECT_EQ(got, contents(model));
        // Growing the old leaf must count only the added bytes, and each new leaf its full size. A
        // block counted twice or never released would break this equality.
        EXPECT_EQ(pool.requested - requested_before, s.leaf_blob_bytes());
    }
}

// ---------------------------------------------------------------- memory ceiling

using testing::Ceiling;

// Every change, refused at each possible budget, leaves the list exactly as it was.
TEST(ListMemoryTest, RefusalAtEveryChargeLeavesTheListAsItWas) {
    // 400 values exceed both limits used below, so each list is in its full form before the
    // change. Integers and texts are mixed so that a restored list must match in both kinds.
    std::vector<std::string> base;
    for (int i = 0; i < 400; ++i)
        base.push_back(i % 3 == 0 ? std::to_string(i) : std::string(40 + i % 50, 'a'));
    const std::vector<std::string_view> base_views(base.begin(), base.end());
    const std::vector<std::string> batch(150, std::string(30, 'n'));
    const std::vector<std::string_view> batch_views(batch.begin(), batch.end());

    using Change = void (*)(List&, std::span<const std::string_view>);
    // The entries are lambdas without captures, which convert to plain function pointers. Each
    // gets the list and the shared batch and makes one change.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"insert middle", [](List& l, std::span<const std::string_view> b) { l.insert(l.size() / 2, b[0]); }},
        {"push batch back",
         [](List& l, std::span<const std::string_view> b) {
             l.ensure_full();
             l.insert_full_batch(b, false);
         }},
        {"push batch front",
         [](List& l, std::span<const std::string_view> b) {
             l.ensure_full();
             l.insert_full_batch(b, true);
         }},
        {"set long", [](List& l, std::span<const std::string_view>) { l.set(3, std::string(3000, 'L')); }},
        {"assign", [](List& l, std::span<const std::string_view> b) { l.assign(b); }},
        {"erase", [](List& l, std::span<const std::string_view>) { l.erase(l.size() / 3); }},
    };
    for (const auto& [name, change] : changes) {
        for (const std::uint64_t small_limit : {std::uint64_t{32}, std::uint64_t{0}}) {
            bool succeeded = false;
            // The budget rises by 8 bytes up to 64 and then by a quarter each time: 64, 80, 100,
            // 125. The loop ends with the first budget that lets the change through, so each
            // smaller one tried was a refusal.
            for (std::uint64_t room = 0; !succeeded && room < 400000;
                 room = room < 64 ? room + 8 : room * 5 / 4) {
                // Every attempt has its own list, filled before the ceiling is set. The base data
                // is therefore not charged to the small budget, and no attempt starts from what
                // another left.
                List list(options_with(small_limit));
                list.assign(base_views);
                const std::vector<std::string> before = contents(list);
                try {
                    // Declared inside the try block on purpose: leaving the block by an exception
                    // destroys it and puts the previous budget back before the handler runs.
                    // Reading the contents there is then not limited by the ceiling.
                    Ceiling ceiling(room);
                    change(list, batch_views);
                    succeeded = true;
                } catch (const MaxMemoryExceeded&) {
                    ASSERT_EQ(contents(list), before) << name << " room " << room;
                }
                // Runs after a refusal as well as after the success, because equal contents alone
                // would not reveal damaged counts or links.
                list.check_invariants();
            }
            // Without this, a change refused at every budget tried would pass the test without
            // ever having been carried out.
            EXPECT_TRUE(succeeded) << name;
        }
    }
}

// The same pushes refused at every budget on the way: by the growth of the end leaf, or later by
// a new leaf after the end leaf has grown. Either way the list, its leaves and the pool's counters
// are as they were, and the next push with room succeeds.
TEST(ListMemoryTest, RefusedBatchOntoALargeEndLeafChangesNothing) {
    const StringEncodingOptions enc{};
    detail::BlobPoolResource& pool = detail::blob_pool_resource();
    // 70 entries leave room for 58 more in the leaf. The 300 pushed below fill it and need two
    // further leaves, so a refusal can come at the growth or at either new leaf.
    std::vector<std::string> initial(70, std::string(16, 'e'));
    for (std::size_t i = 0; i < initial.size(); ++i) initial[i] += std::to_string(i);
    const std::vector<std::string_view> initial_views(initial.begin(), initial.end());
    std::vector<std::string> batch(300, std::string(16, 'b'));
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] += std::to_string(i);
    const std::vector<std::string_view> batch_views(batch.begin(), batch.end());
    for (const bool at_front : {false, true}) {
        SCOPED_TRACE(at_front ? "front" : "back");
        bool succeeded = false;
        // Rooms rise in steps of 64 from 0, so more than 20 refusals mean that the first room to
        // succeed was at least 21 * 64 = 1344 bytes.
        int refusals = 0;
        for (std::uint64_t room = 0; !succeeded && room < 100000; room += 64) {
            SegmentedList s(enc, StringCompressionMode::allow);
            s.insert_many(0, initial_views);
            const std::vector<std::uint32_t> leaves_before = leaf_sizes(s);
            const std::uint64_t bytes_before = s.leaf_blob_bytes();
            // The pool's counters are read once the list is built and before the ceiling exists,
            // so any difference later comes from the refused push alone.
            const std::uint64_t requested = pool.requested;
            const std::uint64_t in_use = pool.in_use;
            const std::uint64_t live = pool.live;
            try {
                Ceiling ceiling(room);
                s.insert_many(at_front ? 0 : s.size(), batch_views);
                succeeded = true;
            } catch (const MaxMemoryExceeded&) {
                ++refusals;
                ASSERT_EQ(leaf_sizes(s), leaves_before) << "room " << room;
                ASSERT_EQ(s.leaf_blob_bytes(), bytes_before) << "room " << room;
                // Together the three counters show that new leaves already built were given back
                // and that the grown leaf is charged at its old size again.
                ASSERT_EQ(pool.requested, requested) << "room " << room;
                ASSERT_EQ(pool.in_use, in_use) << "room " << room;
                ASSERT_EQ(pool.live, live) << "room " << room;
                std::vector<std::string> got;
                s.for_range(0, s.size(), [&](const EncodedStringView& v) { got.push_back(v.to_string()); });
                ASSERT_EQ(got, initial) << "room " << room;
            }
            s.check_invariants();
        }
        EXPECT_TRUE(succeeded);
        // The end leaf grows by 58 entries (986 bytes) before the new leaves are built: rooms
        // between the two refusals exercise the rollback of a grown leaf.
        EXPECT_GT(refusals, 20);
    }
}

TEST(ListMemoryTest, RefusedPromotionKeepsTheSmallForm) {
    List list(options_with(32));
    // Fills the small form to exactly its limit of 32 entries, so the next insert has to move the
    // list to the full form.
    for (int i = 0; i < 32; ++i) list.insert(list.size(), "e" + std::to_string(i));
    const std::vector<std::string> before = contents(list);
    {
        // With a room of 0 the usage already equals the limit, so the memory for the full form is
        // refused. The inner scope lifts the ceiling before the list is read again.
        Ceiling ceiling(0);
        EXPECT_THROW(list.insert(list.size(), "one more"), MaxMemoryExceeded);
    }
    EXPECT_TRUE(list.is_small());
    EXPECT_EQ(contents(list), before);
}

TEST(ListTest, MemoryStatsNameTheConfiguredImplementation) {
    auto o = options_with(32);
    o->implementation = ListImplementation::segmented;
    List list(o);
    list.insert(0, "a");
    const ListMemoryStats s = list.memory_stats();
    EXPECT_EQ(s.implementation, ListImplementation::segmented);
    EXPECT_EQ(s.element_count, 1u);
    // 8 header bytes, then one prefix byte and the letter. The total below adds the `List` object
    // itself to these 10 bytes.
    EXPECT_EQ(s.value_live_bytes, 8u + 2u);
    EXPECT_EQ(s.total_allocated_bytes, sizeof(List) + 10u);
    // A value outside the enumeration must still give a printable name.
    EXPECT_EQ(list_implementation_name(static_cast<ListImplementation>(7)), "unknown");
}

}  // namespace
}  // namespace skelda::core

namespace skelda::core {
namespace {

// ---------------------------------------------------------------- snapshot payload

std::string saved(const List& list, bool accelerators) {
    std::string out;
    snapshot::Writer w{&out};
    // The flag is part of how the record is read back: a record written with it has a trailer
    // after the values, so the loader must be given the same setting.
    save_list_payload(list, w, accelerators);
    return out;
}

// Covers both implementations, both limits and both encodings, with 0, 5 and 700 values. Five stay
// in the small form when the limit is 32, and 700 never do. Each source is saved and loaded with
// and without accelerators.
TEST(ListSnapshotTest, RoundTripsInEveryFormAndPath) {
    for (const ListImplementation impl : {ListImplementation::segmented, ListImplementation::pma}) {
        for (const std::uint64_t limit : {std::uint64_t{32}, std::uint64_t{0}}) {
            for (const bool verbatim : {false, true}) {
                for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{700}}) {
                    for (const bool with_integers : {false, true}) {
                        List source(options_with(limit, verbatim, impl));
                        std::vector<std::string> values;
                        for (std::size_t i = 0; i < n; ++i) {
                            // With integers on, every third value is a number, starting at index
                            // 0, so even the list of five contains two of them.
                            values.push_back(with_integers && i % 3 == 0
                                                 ? std::to_string(i)
                                                 : std::string(1 + i % 200, 'h' + i % 7));
                        }
                        source.assign(std::vector<std::string_view>(values.begin(), values.end()));
                        for (const bool accel : {false, true}) {
                            const std::string bytes = saved(source, accel);
                            List loaded(options_with(limit, verbatim, impl));
                            snapshot::Reader r(bytes);
                            // Set by the loader to tell whether it took the stored bodies as they
                            // are. That needs a record saved with accelerators and a list with
                            // nothing encoded: verbatim, without integers, or empty. Five values
                            // with integers and encoding on must report false.
                            bool accelerated = false;
                            EXPECT_EQ(load_list_payload(r, accel, loaded, accelerated), n);
                            // A loader that left bytes behind would misplace whatever is read next
                            // from the same stream.
                            EXPECT_EQ(r.remaining(), 0u);
                            EXPECT_EQ(contents(loaded), values);
                            // Raw bodies only for a list that holds nothing encoded.
                            EXPECT_EQ(accelerated, accel && (verbatim || !with_integers || n == 0))
                                << limit << " " << verbatim << " " << n << " " << with_integers;
                            loaded.check_invariants();
                            // Saved with encoding on, loaded by a verbatim list: re-encoded.
                            if (accel && !verbatim) {
                                // A verbatim list may not adopt bodies from a list that had
                                // encoding on. The values must still arrive intact through the
                                // ordinary path, even if none of them was stored encoded. A new
                                // reader is needed because the first has consumed the bytes.
                                List other(options_with(limit, true, impl));
                                snapshot::Reader r2(bytes);
                                bool a2 = false;
                                load_list_payload(r2, true, other, a2);
                                EXPECT_FALSE(a2);
                                EXPECT_EQ(contents(other), values);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ListSnapshotTest, HostileRecordsAreRefusedAndChangeNothing) {
    List list(options_with(32));
    list.insert(0, "keep");
    // All the bad records are loaded into the same list, so the one comparison at the end shows
    // that none of them altered it, not even partly.
    auto load = [&](const std::string& bytes, bool accel) {
        snapshot::Reader r(bytes);
        bool accelerated = false;
        load_list_payload(r, accel, list, accelerated);
    };
    // Builds the fields by copying the integer's bytes as they lie in memory. A record is an
    // 8-byte count, then for each value a 4-byte length and its bytes.
    auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    EXPECT_THROW(load(u64(0x100000000ull), false), snapshot::snapshot_error);  // too large
    EXPECT_THROW(load(u64(0xFFFFFFFFull), false), snapshot::snapshot_error);   // truncated, nothing reserved
    // Announces two values but holds one. The next record announces 100 bytes and holds five. Each
    // read must be checked against what remains, not against the count alone.
    EXPECT_THROW(load(u64(2) + u32(1) + "a", false), snapshot::snapshot_error);
    EXPECT_THROW(load(u64(1) + u32(100) + "short", false), snapshot::snapshot_error);
    EXPECT_THROW(load(u64(1) + u32(1) + "a", true), snapshot::snapshot_error);  // no trailer
    EXPECT_THROW(load(u64(1) + u32(1) + "a" + std::string(1, '\1'), true), snapshot::snapshot_error);
    const std::string huge(70000, 'h');
    // This record is well formed, so the reader accepts it, and the failure comes from the value
    // being too long to store. That is why the exception is a `length_error`. The next line
    // expects the same on the accelerated path.
    EXPECT_THROW(load(u64(1) + u32(70000) + huge, false), std::length_error);
    EXPECT_THROW(load(u64(1) + u32(70000) + huge + std::string("\1\1", 2), true), std::length_error);
    EXPECT_EQ(contents(list), std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace skelda::core
