#include "store/keyspace.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {
namespace {

std::unique_ptr<Keyspace> make(MemberIndexImplementation index = MemberIndexImplementation::classic,
                               StringEncodingOptions enc = {}) {
    HashOptions h;
    h.rt_index_bytes = 2u << 20;
    return std::make_unique<Keyspace>(h, ListOptions{}, SetOptions{}, ArrayOptions{}, enc, index, false);
}

class Budget {
public:
    explicit Budget(std::uint64_t limit) {
        ceiling_.limit = limit;
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~Budget() { detail::active_memory_budget = previous_; }
    std::uint64_t reserved() const { return budget_.reserved; }

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

std::uint64_t add(Keyspace& ks, std::string_view key, std::string_view value) {
    return ks.set_string(key, value);
}

TEST(Keyspace, EmptyKeyAndLookupsOnEmptyIndex) {
    for (auto mode : {MemberIndexImplementation::classic, MemberIndexImplementation::realtime}) {
        auto ks = make(mode);
        EXPECT_FALSE(ks->find_id(""));
        EXPECT_FALSE(ks->find_id("a"));
        add(*ks, "", "empty-key value");
        add(*ks, "a", "x");
        EXPECT_EQ(*ks->find_id(""), 0u);
        EXPECT_EQ(*ks->find_id("a"), 1u);
        EXPECT_EQ(ks->key_at(0).data(), nullptr);
        EXPECT_EQ(ks->get_string("")->to_string(), "empty-key value");
        EXPECT_EQ(*ks->type_of(""), KeyType::string);
        ks->check_invariants();
    }
}

TEST(Keyspace, KeyLengthLimit) {
    auto ks = make();
    const std::string max(65535, 'k');
    add(*ks, max, "v");
    EXPECT_TRUE(ks->find_id(max));
    try {
        add(*ks, std::string(65536, 'k'), "v");
        ADD_FAILURE();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "keyspace key too large");
    }
    EXPECT_EQ(ks->size(), 1u);
    ks->check_invariants();
}

TEST(Keyspace, FirstKeyChargesSlotsBeforeTypes) {
    auto ks = make();
    {
        Budget b(127);  // one byte short of the slot charge
        EXPECT_THROW(ks->create_key("k", KeyType::string), MaxMemoryExceeded);
    }
    EXPECT_EQ(ks->size(), 0u);
    Budget b(1 << 20);
    ks->create_key("k", KeyType::string);
    // 8 slots of 16 bytes, the 8-entry type column, the first 16-slot index (16 x 7 + 16), three
    // 8-entry key columns (4 + 4 + 2 bytes each), the one-entry segment table of the type and the
    // three key columns (16 each; the slot column's stayed from the refused attempt), the block list
    // with its per-block counts, free and emptied lists (16 + 12 + 4 + 4) and a 64-byte block.
    EXPECT_EQ(b.reserved(), 128u + 8 + 128 + 80 + 4 * 16 + 36 + 64);
}

TEST(Keyspace, SwapLastDeletion) {
    auto ks = make();
    add(*ks, "a", "1");
    add(*ks, "b", "2");
    EXPECT_EQ(ks->erase_at(1), std::nullopt);  // the highest id moves nothing
    add(*ks, "c", "3");
    EXPECT_EQ(ks->erase_at(0), std::optional<std::uint64_t>(1));
    EXPECT_EQ(*ks->find_id("c"), 0u);
    EXPECT_FALSE(ks->find_id("a"));
    EXPECT_EQ(ks->get_string("c")->to_string(), "3");
    ks->check_invariants();
}

struct InlineCase {
    std::string value;
    std::uint16_t stored;
    bool tail;
};

TEST(Keyspace, StringSlotLayout) {
    const InlineCase cases[] = {
        {"abcdefghijklm", 14, false},                        // 13 bytes of text inline
        {"abcdefghijklmn", 15, true},                        // 14 bytes: 9-byte tail
        {"18446744073709551615", 9, false},                  // packed integer
        {"01234567-89ab-cdef-0123-456789abcdef", 17, true},  // UUID: 11-byte tail
        {"", 1, false},
        {"-", 2, false},
    };
    auto ks = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::uint64_t id = add(*ks, "k" + c.value, c.value);
        const StringValue& v = ks->string_at(id);
        EXPECT_EQ(v.length, c.stored);
        EXPECT_EQ(v.has_tail(), c.tail);
        if (c.tail) {
            EXPECT_EQ(v.tail_length(), c.stored - 6u);
        }
        EXPECT_EQ(ks->get_string("k" + c.value)->to_string(), c.value);
    }
    ks->check_invariants();
}

TEST(Keyspace, ReplacedTailsBecomeDeadAndCompactionReclaimsThem) {
    auto ks = make();
    add(*ks, "k", std::string(100, 'x'));  // 101 stored bytes, 95-byte tail
    const std::uint64_t dead = ks->storage().dead_bytes;
    add(*ks, "k", "short");
    EXPECT_EQ(ks->storage().dead_bytes, dead + 95);

    // Many keys with tails, then delete most of them: the dead bytes pass 65,535 and
    // half of what was appended, and the arena gives blocks back as the deletions go on.
    for (int i = 0; i < 200; ++i)
        add(*ks, "key:" + std::to_string(i), std::string(1000, static_cast<char>('a' + i % 26)));
    std::uint64_t live_bytes = 0;
    std::map<std::string, std::string> kept;
    bool compacted = false;
    for (int i = 0; i < 200; ++i) {
        const std::string key = "key:" + std::to_string(i);
        if (i % 4 == 0) {
            kept[key] = std::string(1000, static_cast<char>('a' + i % 26));
            continue;
        }
        ks->erase_at(*ks->find_id(key));
        const std::uint64_t held_before = ks->storage().accounted_bytes;
        ks->compact_arena_if_needed();
        if (ks->storage().accounted_bytes < held_before) compacted = true;
        ks->check_invariants();
    }
    EXPECT_TRUE(compacted);
    for (std::uint64_t id = 0; id < ks->size(); ++id) {
        live_bytes += ks->key_at(id).size() + ks->string_at(id).tail_length();
    }
    ks->compact_arena();
    EXPECT_EQ(ks->storage().dead_bytes, 0u);
    EXPECT_EQ(ks->storage().appended_bytes, live_bytes);
    for (const auto& [k, v] : kept) EXPECT_EQ(ks->get_string(k)->to_string(), v);
    ks->check_invariants();
}

// A value replaced by one whose stored form has the same length is written over the old tail:
// nothing is appended and nothing becomes dead (so overwriting values of one size leaves nothing
// to evacuate), in every string form and for values in a block of their own. Other lengths, and
// keys of another type, take a new run as before; neighbours never change.
TEST(Keyspace, SameLengthOverwritesReuseTheTail) {
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    StringEncodingOptions compressing;
    compressing.set_lz4_threshold_from_option(64);
    for (const StringEncodingOptions enc : {StringEncodingOptions{}, verbatim, compressing}) {
        for (const std::size_t size : {std::size_t{15}, std::size_t{1000}, std::size_t{40000}}) {
            SCOPED_TRACE(testing::Message() << "encoding bits " << enc.bits << " size " << size);
            auto ks = make(MemberIndexImplementation::classic, enc);
            std::mt19937 rng(static_cast<unsigned>(size));
            auto random_text = [&](std::size_t n) {
                std::string text(n, ' ');
                for (char& c : text) c = static_cast<char>('a' + rng() % 26);  // incompressible enough
                return text;
            };
            add(*ks, "before", random_text(size));
            const std::uint64_t id = add(*ks, "k", random_text(size));
            add(*ks, "after", random_text(size));
            const std::string before = ks->get_string("before")->to_string();
            const std::string after = ks->get_string("after")->to_string();
            const StringValue old = ks->string_at(id);
            ASSERT_TRUE(old.has_tail());
            const std::uint64_t appended = ks->storage().appended_bytes;
            const std::uint64_t dead = ks->storage().dead_bytes;
            for (int round = 0; round < 3; ++round) {
                const std::string value = random_text(size);
                add(*ks, "k", value);
                const StringValue& now = ks->string_at(id);
                if (now.length == old.length) {
                    EXPECT_EQ(now.tail_block(), old.tail_block());
                    EXPECT_EQ(now.tail_offset(), old.tail_offset());
                    EXPECT_EQ(ks->storage().appended_bytes, appended);
                    EXPECT_EQ(ks->storage().dead_bytes, dead);
                }
                EXPECT_EQ(ks->get_string("k")->to_string(), value);
                ks->check_invariants();
            }
            // Uncompressed forms of one length have one stored length: every round reused the tail.
            if (enc.lz4_threshold() == 0) {
                EXPECT_EQ(ks->storage().appended_bytes, appended);
            }
            // A longer value takes a new run; a shared block's old tail is dead (a block of its own
            // goes back whole).
            const std::uint64_t dead_before_longer = ks->storage().dead_bytes;
            const StringValue replaced = ks->string_at(id);
            add(*ks, "k", random_text(size + 7));
            if (size < KeyspaceStorage::kOwnBlockBytes) {
                EXPECT_EQ(ks->storage().dead_bytes, dead_before_longer + replaced.tail_length());
            }
            EXPECT_EQ(ks->get_string("before")->to_string(), before);
            EXPECT_EQ(ks->get_string("after")->to_string(), after);
            ks->check_invariants();
        }
    }
}

// A value given as a view that overlaps the tail it replaces (same stored length) is still
// stored exactly as the view read before the call.
TEST(Keyspace, OverwriteFromAViewOfTheReplacedTail) {
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    auto ks = make(MemberIndexImplementation::classic, verbatim);
    // Blocks grow with the arena: after these, a tail rarely starts a block.
    for (int i = 0; i < 300; ++i) add(*ks, "fill:" + std::to_string(i), std::string(100, 'f'));
    add(*ks, "a", std::string(100, 'p'));
    std::string text(200, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 50);
    // A key whose tail does not start its block, so that six arena bytes lie before it.
    std::uint64_t id = 0;
    for (int i = 0; i < 16; ++i) {
        id = add(*ks, "k", text);
        if (ks->string_at(id).tail_offset() >= 6) break;
        ks->erase_at(id);
    }
    const StringValue& v = ks->string_at(id);
    ASSERT_GE(v.tail_offset(), 6u);
    const char* tail = ks->storage().at(v.tail_block(), v.tail_offset());
    const std::string_view overlapping(tail - 6, text.size());  // six bytes before, then the tail
    const std::string expected(overlapping);
    ks->set_string_at(id, overlapping);
    EXPECT_EQ(ks->get_string("k")->to_string(), expected);
    EXPECT_EQ(ks->get_string("a")->to_string(), std::string(100, 'p'));
    ks->check_invariants();
}

// While a child shares the blocks, no live byte moves (blocks wholly dead may still go back);
// once it is reaped, the next steps evacuate.
TEST(Keyspace, NoCompactionWhileAChildRuns) {
    auto ks = make();
    for (int i = 0; i < 200; ++i) add(*ks, "key:" + std::to_string(i), std::string(1000, 'z'));
    auto locations = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
        for (std::uint64_t id = 0; id < ks->size(); ++id) {
            at.emplace_back(ks->storage().key_block[id], ks->storage().key_offset[id]);
            at.emplace_back(ks->string_at(id).tail_block(), ks->string_at(id).tail_offset());
        }
        return at;
    };
    detail::arena_compaction_suspensions.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < 200; ++i) {
        if (i % 20 == 0) continue;
        ks->erase_at(*ks->find_id("key:" + std::to_string(i)));
        const auto before = locations();
        ks->compact_arena_if_needed();
        ks->compact_arena();
        ASSERT_EQ(locations(), before) << i;
    }
    const auto held = ks->storage().accounted_bytes;
    EXPECT_GT(ks->storage().dead_bytes, 65535u);
    detail::arena_compaction_suspensions.fetch_sub(1, std::memory_order_relaxed);
    ks->compact_arena_if_needed();
    EXPECT_LT(ks->storage().accounted_bytes, held / 2);
    for (int i = 0; i < 200; i += 20) {
        EXPECT_EQ(ks->get_string("key:" + std::to_string(i))->to_string(), std::string(1000, 'z'));
    }
    ks->check_invariants();
}

// A compaction is charged against what it gives back: under a full ceiling it still frees the
// bytes of deleted keys, and one that would take more than it frees is refused and changes nothing.
TEST(Keyspace, CompactionUnderAFullCeilingRunsOnlyWhenItFreesMore) {
    auto ks = make();
    for (int i = 0; i < 100; ++i) add(*ks, "key:" + std::to_string(i), std::string(2000, 'q'));
    {
        // Nothing dead outside the current block: no block to evacuate, nothing is taken.
        const auto before = ks->storage().accounted_bytes;
        Budget b(1);
        ks->compact_arena_if_needed();
        EXPECT_EQ(ks->storage().accounted_bytes, before);
        ks->check_invariants();
    }
    for (int i = 0; i < 90; ++i) ks->erase_at(*ks->find_id("key:" + std::to_string(i)));
    const auto before = ks->storage().accounted_bytes;
    {
        Budget b(1);
        ks->compact_arena_if_needed();
    }
    EXPECT_LT(ks->storage().accounted_bytes, before / 4);
    for (int i = 90; i < 100; ++i) {
        const auto got = ks->get_string("key:" + std::to_string(i));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->to_string(), std::string(2000, 'q'));
    }
    ks->check_invariants();
}

// A large arena starts its blocks at full size, but a ceiling too tight for that still lets a
// smaller block take the write: the write is not refused for room it does not need.
TEST(Keyspace, LargeArenaStartsASmallerBlockUnderATightCeiling) {
    auto ks = make();
    const std::string value(8000, 'v');
    const auto& s = ks->storage();
    int n = 0;
    while (s.accounted_bytes < 8 * s.max_block_bytes) add(*ks, "key:" + std::to_string(n++), value);
    // Up to the write that must begin a new block.
    while (s.fill + 8000 <= s.block_capacity) add(*ks, "key:" + std::to_string(n++), value);
    const std::uint64_t before = s.accounted_bytes;
    {
        Budget b(300'000);
        for (int i = 0; i < 3; ++i) ASSERT_NO_THROW(add(*ks, "key:" + std::to_string(n++), value)) << i;
    }
    EXPECT_LT(s.accounted_bytes - before, 300'000u);
    for (int i = 0; i < n; ++i) ASSERT_EQ(ks->get_string("key:" + std::to_string(i))->to_string(), value);
    ks->check_invariants();
}

TEST(Keyspace, RollbackOfCreatedKey) {
    auto ks = make();
    add(*ks, "a", "1");
    const std::uint64_t id = ks->create_key("fresh-key", KeyType::string);
    ks->rollback_created_key(id);
    EXPECT_FALSE(ks->find_id("fresh-key"));
    EXPECT_EQ(ks->size(), 1u);
    EXPECT_EQ(ks->storage().dead_bytes, 9u);
    ks->create_key("again", KeyType::string);
    ks->rollback_last_created_key("again");
    EXPECT_EQ(ks->size(), 1u);
    ks->check_invariants();
}

// Many keys through a real-time index: its incremental splits and merges run
// while keys are added, found, moved by deletion and removed.
TEST(Keyspace, RealTimeIndexModel) {
    auto ks = make(MemberIndexImplementation::realtime);
    std::map<std::string, std::string> model;
    std::mt19937_64 rng(9);
    for (int step = 0; step < 20000; ++step) {
        const std::string key = "key:" + std::to_string(rng() % 3000);
        if (rng() % 3 != 0) {
            const std::string value = std::to_string(step);
            add(*ks, key, value);
            model[key] = value;
        } else if (auto id = ks->find_id(key)) {
            ks->erase_at(*id);
            model.erase(key);
        } else {
            EXPECT_EQ(model.count(key), 0u);
        }
        if (step % 997 == 0) {
            ks->check_invariants();
            ks->key_index().check_invariants();
        }
    }
    ASSERT_EQ(ks->size(), model.size());
    for (const auto& [k, v] : model) ASSERT_EQ(ks->get_string(k)->to_string(), v);
    ks->check_invariants();
}

TEST(Keyspace, VerbatimValues) {
    StringEncodingOptions enc;
    enc.set_verbatim(true);
    auto ks = make(MemberIndexImplementation::classic, enc);
    add(*ks, "n", "123");
    add(*ks, "long", std::string(65535, 'v'));
    EXPECT_EQ(ks->string_at(*ks->find_id("n")).length, 3);
    EXPECT_FALSE(ks->get_string("n")->encoded());
    EXPECT_EQ(ks->get_string("long")->size(), 65535u);
    EXPECT_THROW(add(*ks, "too-long", std::string(65536, 'v')), std::length_error);
    EXPECT_FALSE(ks->find_id("too-long"));
    ks->check_invariants();
}

}  // namespace
}  // namespace skelda::core
