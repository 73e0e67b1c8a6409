// The hash value on its own: the limits of the small form, the conversions between the forms and
// the byte bookkeeping of the full storage.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "types/hash/hash.h"

namespace skelda::core {
namespace {

// A context with its own key arena, as the keyspace would build it.
struct Fixture {
    explicit Fixture(std::int64_t listpack_max = -1, bool verbatim = false) {
        ctx.arena = &arena;
        ctx.options.listpack_max_entries = listpack_max;
        ctx.options.string_encoding.set_verbatim(verbatim);
        ctx.rt_arena = &rt;
        hash.init_empty(&ctx, false);
    }
    ~Fixture() { hash.destroy_representation(); }
    KeyspaceStorage arena;
    std::shared_ptr<HashRtArena> rt;
    HashContext ctx;
    Hash hash;
};

TEST(HashSmallForm, LimitsDecideTheForm) {
    struct Case {
        const char* name;
        std::size_t field;
        std::size_t value;
        bool stays_small;
    };
    const Case cases[] = {
        {"prefix of 127", 127, 127, true},
        {"prefix of 128", 128, 128, true},
        {"encoded value of 32,767", 1, 32766, true},  // 32,766 bytes + the raw tag
        {"encoded value of 32,768", 1, 32767, false},
        {"field of 65,534 bytes", 65534, 1, false},  // encodes to more than 32,767
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::string field(c.field, 'f'), value(c.value, 'v');
        ASSERT_EQ(f.hash.set(field, value), 1) << c.name;
        EXPECT_EQ(!f.hash.is_full(), c.stays_small) << c.name;
        ASSERT_EQ(f.hash.get(field)->to_string(), value) << c.name;
        f.hash.check_invariants();
    }
    // A 65,535-byte field is held by the full form only, and reads back.
    Fixture f;
    const std::string widest(65535, 'w');
    ASSERT_EQ(f.hash.set(widest, "v"), 1);
    EXPECT_TRUE(f.hash.is_full());
    EXPECT_EQ(f.hash.get(widest)->to_string(), "v");
    EXPECT_THROW(f.hash.set(std::string(65536, 'w'), "v"), std::length_error);
}

TEST(HashSmallForm, EntryLimitAndInPlaceOverwrite) {
    Fixture f(2);
    f.hash.set("a", "1");
    f.hash.set("b", "2");
    const std::uint64_t location = f.hash.handle;
    const std::uint64_t appended = f.arena.appended_bytes;
    EXPECT_EQ(f.hash.set("a", "9"), 0);  // same encoded length: written in place
    EXPECT_EQ(f.hash.handle, location);
    EXPECT_EQ(f.arena.appended_bytes, appended);
    EXPECT_EQ(f.hash.set("a", "longer"), 0);  // the limit does not apply to updates
    EXPECT_FALSE(f.hash.is_full());
    EXPECT_EQ(f.hash.set("c", "3"), 1);  // a third field passes the limit
    EXPECT_TRUE(f.hash.is_full());
    f.hash.check_invariants();
    const std::string_view gone[] = {"c"};
    EXPECT_EQ(f.hash.erase_many(gone), 1u);
    EXPECT_FALSE(f.hash.is_full());  // fits again
    EXPECT_EQ(f.hash.get("a")->to_string(), "longer");
    const std::string_view all[] = {"a", "b", "a"};
    EXPECT_EQ(f.hash.erase_many(all), 2u);
    EXPECT_EQ(f.hash.handle, Hash::kNoBlob);
    f.hash.check_invariants();
}

TEST(HashSmallForm, SetManyIsAllOrNothing) {
    Fixture f(3);
    const std::pair<std::string_view, std::string_view> dup[] = {{"a", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(f.hash.set_many(dup), 2u);
    EXPECT_EQ(f.hash.get("a")->to_string(), "2");
    EXPECT_FALSE(f.hash.is_full());
    // Too many for the limit: the whole call goes to the full form, where every pair applies.
    const std::pair<std::string_view, std::string_view> more[] = {{"c", "4"}, {"d", "5"}};
    EXPECT_EQ(f.hash.set_many(more), 2u);
    EXPECT_TRUE(f.hash.is_full());
    EXPECT_EQ(f.hash.size(), 4u);
    // A bad pair anywhere is refused before the first one applies.
    const std::string huge(70000, 'x');
    const std::pair<std::string_view, std::string_view> bad[] = {{"e", "1"}, {"f", "2"}, {huge, "3"}};
    EXPECT_THROW(f.hash.set_many(bad), std::length_error);
    EXPECT_FALSE(f.hash.get("e"));
    f.hash.check_invariants();
}

TEST(HashStorageBytes, ChunksRelocationAndDeadBytes) {
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    HashStorage empty(2097152, 0, false, verbatim);
    EXPECT_EQ(empty.push_back("", ""), 0u);  // writes nothing at all
    EXPECT_EQ(empty.view(0).size(), 0u);
    EXPECT_EQ(empty.allocated_bytes, 0u);
    empty.check_invariants();
    HashStorage s(2097152, 0, false, StringEncodingOptions{});
    s.push_back("", "x");
    s.push_back("0123456789", "abc");  // 10 + 4 encoded bytes in the 64-byte first chunk
    EXPECT_EQ(s.chunk_usage[0].capacity, 64u);
    EXPECT_EQ(s.appended_bytes, 16u);
    s.set_value(1, "abc");  // unchanged: nothing at all
    EXPECT_EQ(s.dead_bytes, 0u);
    s.set_value(1, "a");  // shrinks in place
    EXPECT_EQ(s.dead_bytes, 2u);
    EXPECT_EQ(s.relocation_block_count, 0u);
    s.set_value(1, std::string(60, 'g'));  // grows: appended alone, the block grows past 64
    EXPECT_EQ(s.relocation_block_count, 1u);
    EXPECT_EQ(s.dead_bytes, 4u);  // the two-byte shrunk value is dead too
    EXPECT_GE(s.chunk_usage[0].capacity, 76u);
    EXPECT_EQ(EncodedStringView(s.encoded_value(1), {}, true).to_string(), std::string(60, 'g'));
    s.check_invariants();
    for (int i = 0; i < 63; ++i) s.push_back("f" + std::to_string(i), "v");
    EXPECT_EQ(s.relocations.size(), 2u);  // 65 ids
    s.mark_dead(64);
    s.pop_back();
    EXPECT_EQ(s.relocations.size(), 1u);
    s.mark_dead(1);
    s.move_last_into(1);  // the last id had no relocation: id 1's entry goes, and its block
    EXPECT_EQ(s.relocation_block_count, 0u);
    s.check_invariants();
    while (s.dead_bytes != 0) ASSERT_TRUE(s.compact_step(~0ull, ~0ull).finished);
    EXPECT_EQ(s.dead_bytes, 0u);
    s.check_invariants();
    EXPECT_THROW(HashStorage(2097152, 0, false, {}).encode_offset(2048, 0), std::length_error);
    EXPECT_NO_THROW(HashStorage(2097152, 0, false, {}).encode_offset(2047, 0));
}

TEST(HashFullForm, OptimiseRebuildsTheIndexAndDemotes) {
    Fixture f(0);
    EXPECT_TRUE(f.hash.is_full());  // a limit of 0 means never small
    for (int i = 0; i < 100; ++i) f.hash.set("f" + std::to_string(i), "v");
    f.hash.compact(-1);  // density out of range: 0.96875
    EXPECT_EQ(f.hash.full().index.classic().capacity, 112u);
    EXPECT_TRUE(f.hash.is_full());
    Fixture g(16);
    for (int i = 0; i < 17; ++i) g.hash.set("f" + std::to_string(i), "v");
    const std::string_view one[] = {"zz"};
    g.hash.erase_many(one);
    EXPECT_TRUE(g.hash.is_full());
    g.hash.set("f0", "v");
    const std::string_view f16[] = {"f16"};
    g.hash.erase_many(f16);
    EXPECT_FALSE(g.hash.is_full());
    g.hash.check_invariants();
}

}  // namespace
}  // namespace skelda::core
