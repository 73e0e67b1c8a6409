// The hash value on its own: the limits of the small form, the conversions between the forms and
// the byte bookkeeping of the full storage.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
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

// The one-entry edits of a blob must write exactly the bytes a rebuild of the edited entry list
// writes: offsets behind the edit move by the size change (also when a length prefix changes
// width at 128), and the tags follow their entries.
TEST(HashListpackEdits, MatchARebuildOfTheEditedEntries) {
    StringEncodingOptions raw;  // the entries below are written as sent
    raw.set_verbatim(true);
    auto entries_of = [](int n, std::size_t value_len) {
        std::vector<std::pair<std::string, std::string>> out;
        for (int k = 0; k < n; ++k)
            out.emplace_back("field-" + std::to_string(k), std::string(value_len + k % 3, 'a' + k % 26));
        return out;
    };
    auto rebuild = [](const std::vector<std::pair<std::string, std::string>>& e) {
        std::vector<HashListpack::Pending> pending;
        for (const auto& [f, v] : e) pending.push_back({f, v, HashListpack::tag_of(f)});
        std::string out;
        HashListpack::build(out, pending);
        return out;
    };
    struct Case {
        const char* name;
        int count;
        std::size_t value_len;
        int position;  // the entry edited (replace, drop); -1 the last
        std::size_t new_value_len;
    };
    const Case cases[] = {
        {"one entry", 1, 3, 0, 9},
        {"first of many, shorter", 40, 20, 0, 2},
        {"middle, prefix widens", 40, 120, 17, 200},
        {"middle, prefix narrows", 40, 130, 17, 5},
        {"last, same length", 40, 20, -1, 20},
        {"last, longer", 300, 1, -1, 400},
    };
    for (const Case& c : cases) {
        auto e = entries_of(c.count, c.value_len);
        const std::string before = rebuild(e);
        const std::uint32_t at = static_cast<std::uint32_t>(c.position < 0 ? c.count - 1 : c.position);
        std::string out;

        auto appended = e;
        appended.emplace_back("added", std::string(c.new_value_len, 'z'));
        const std::string added_value(c.new_value_len, 'z');
        const HashListpack::Pending added{"added", added_value, HashListpack::tag_of("added")};
        HashListpack::build_appended(out, before.data(), added);
        EXPECT_EQ(out, rebuild(appended)) << c.name << ": append";
        std::string grown = before;
        grown.resize(out.size(), '\xEE');  // the bytes behind a blob hold anything
        HashListpack::append_in_place(grown.data(), added);
        EXPECT_EQ(grown, out) << c.name << ": append in place";
        HashListpack::check(out.data(), raw);

        auto replaced = e;
        replaced[at].second.assign(c.new_value_len, 'r');
        HashListpack::build_replaced(out, before.data(), at, replaced[at].second);
        EXPECT_EQ(out, rebuild(replaced)) << c.name << ": replace";

        if (c.count > 1) {
            auto dropped = e;
            dropped.erase(dropped.begin() + at);
            HashListpack::build_without(out, before.data(), at);
            EXPECT_EQ(out, rebuild(dropped)) << c.name << ": drop";
            HashListpack::check(out.data(), raw);
        }
    }
    // The first field of a hash: from no blob at all.
    std::string out;
    HashListpack::build_appended(out, nullptr, HashListpack::Pending{"f", "v", HashListpack::tag_of("f")});
    EXPECT_EQ(out, rebuild({{"f", "v"}}));
}

// Random sets, conditional sets, multi-field sets and erases on a small hash against a map: the
// hash stays small while its blob fits (values up to 600 bytes fill it to the blob limit and
// past), reads back what the map holds, in the order fields arrived, after every step.
TEST(HashSmallForm, RandomEditsAgreeWithAModel) {
    for (const bool verbatim : {false, true}) {
        Fixture f(-1, verbatim);
        std::map<std::string, std::string> model;
        std::vector<std::string> order;  // the small form keeps arrival order
        std::mt19937_64 rng(verbatim ? 11 : 12);
        auto field_name = [&] { return "k" + std::to_string(rng() % 3000); };
        auto value = [&] {
            const std::size_t len = rng() % 4 == 0 ? 100 + rng() % 500 : rng() % 12;
            std::string v(len, ' ');
            for (char& c : v) c = static_cast<char>('a' + rng() % 26);  // incompressible
            return v;
        };
        auto forget = [&](const std::string& k) {
            if (model.erase(k) != 0) order.erase(std::find(order.begin(), order.end(), k));
        };
        auto remember = [&](const std::string& k, const std::string& v) {
            if (model.find(k) == model.end()) order.push_back(k);
            model[k] = v;
        };
        std::uint64_t last_blob = 0;
        for (int step = 0; step < 20000 && !f.hash.is_full(); ++step) {
            const std::uint64_t op = rng() % 10;
            const std::string k = field_name(), v = value();
            if (op < 5) {
                const bool fresh = model.find(k) == model.end();
                ASSERT_EQ(f.hash.set(k, v), fresh ? 1 : 0) << step;
                remember(k, v);
            } else if (op < 6) {
                const bool fresh = model.find(k) == model.end();
                ASSERT_EQ(f.hash.set_nx(k, v), fresh) << step;
                if (fresh) remember(k, v);
            } else if (op < 8) {
                const std::string k2 = field_name(), v2 = value();
                const std::pair<std::string_view, std::string_view> pairs[] = {{k, v}, {k2, v2}, {k, v2}};
                std::uint64_t fresh = model.find(k) == model.end() ? 1 : 0;
                if (k2 != k && model.find(k2) == model.end()) ++fresh;
                ASSERT_EQ(f.hash.set_many(pairs), fresh) << step;
                remember(k, v);
                remember(k2, v2);
                remember(k, v2);
            } else {
                const std::string k2 = op == 9 ? field_name() : k;
                const std::string_view gone[] = {k, k2, "absent"};
                const std::uint64_t present = model.count(k) + (k2 != k ? model.count(k2) : 0);
                ASSERT_EQ(f.hash.erase_many(gone), present) << step;
                forget(k);
                forget(k2);
            }
            f.hash.check_invariants();
            ASSERT_EQ(f.hash.size(), model.size()) << step;
            if (f.hash.is_full()) {
                // Only a step that would pass the blob limit leaves the small form: one step adds
                // at most two fields of some 600 bytes.
                EXPECT_GT(last_blob + 1300, HashListpack::kMaxBlobBytes) << step;
                break;
            }
            last_blob = HashListpack::blob_bytes(f.hash.blob());
            if (step % 16 != 0) continue;
            std::uint64_t position = 0;
            f.hash.for_each([&](std::string_view field, EncodedStringView stored) {
                ASSERT_LT(position, order.size()) << step;
                EXPECT_EQ(field, order[position]) << step;
                EXPECT_EQ(stored.to_string(), model[order[position]]) << step;
                ++position;
            });
        }
        EXPECT_TRUE(f.hash.is_full()) << "the edits never reached the blob limit";
    }
}

// The arena's books against the blobs that lie in it: every block's used minus dead bytes is the
// sum of the blobs it holds (the keyspace's invariant, for an arena that holds only these hashes).
void expect_arena_holds_exactly(const KeyspaceStorage& arena, std::initializer_list<const Hash*> hashes) {
    std::vector<std::uint64_t> live(arena.blocks.size(), 0);
    for (const Hash* h : hashes) {
        if (h->handle != Hash::kNoBlob) live[h->handle >> 32] += HashListpack::blob_bytes(h->blob());
    }
    std::uint64_t used = 0, dead = 0;
    for (std::size_t b = 0; b < arena.blocks.size(); ++b) {
        EXPECT_EQ(arena.meta[b].used - arena.meta[b].dead, live[b]) << "block " << b;
        used += arena.meta[b].used;
        dead += arena.meta[b].dead;
    }
    EXPECT_EQ(arena.appended_bytes, used);
    EXPECT_EQ(arena.dead_bytes, dead);
    if (arena.current != KeyspaceStorage::kNoBlock) {
        EXPECT_EQ(arena.fill, arena.meta[arena.current].used);
    }
}

// A blob that is the last run of the arena's current block is rewritten where it lies, whether it
// grows, shrinks or keeps its size; one that another run follows, one whose block another holder
// shares and one that no longer fits in the block move and leave their old copy dead.
TEST(HashSmallForm, RewriteOfTheLastRunReusesItsRoom) {
    Fixture f;
    for (int k = 0; k < 10; ++k) ASSERT_EQ(f.hash.set("f" + std::to_string(k), "value-" + std::to_string(k)), 1);
    const std::uint64_t handle = f.hash.handle;
    f.arena.free_emptied();  // the blocks the blob outgrew, as the next maintenance point does
    EXPECT_EQ(f.arena.dead_bytes, 0u);  // a field-by-field build leaves no copies behind
    EXPECT_EQ(f.arena.appended_bytes, HashListpack::blob_bytes(f.hash.blob()));
    expect_arena_holds_exactly(f.arena, {&f.hash});

    const std::string_view one[] = {"f3"};
    const std::pair<std::string_view, std::string_view> two[] = {{"f1", "x"}, {"new", "y"}};
    struct Edit {
        const char* what;
        std::function<void()> run;
    };
    const Edit edits[] = {
        {"longer value", [&] { EXPECT_EQ(f.hash.set("f0", "a-much-longer-value"), 0); }},
        {"shorter value", [&] { EXPECT_EQ(f.hash.set("f0", "s"), 0); }},
        {"erase", [&] { EXPECT_EQ(f.hash.erase_many(one), 1u); }},
        {"set many", [&] { EXPECT_EQ(f.hash.set_many(two), 1u); }},
        {"set if absent", [&] { EXPECT_TRUE(f.hash.set_nx("nx", "z")); }},
    };
    for (const Edit& e : edits) {
        e.run();
        EXPECT_EQ(f.hash.handle, handle) << e.what;
        EXPECT_EQ(f.arena.dead_bytes, 0u) << e.what;
        EXPECT_EQ(f.arena.appended_bytes, HashListpack::blob_bytes(f.hash.blob())) << e.what;
        expect_arena_holds_exactly(f.arena, {&f.hash});
        f.hash.check_invariants();
    }
    const std::map<std::string, std::string> expected = {
        {"f0", "s"}, {"f1", "x"}, {"f2", "value-2"}, {"f4", "value-4"}, {"f5", "value-5"}, {"f6", "value-6"},
        {"f7", "value-7"}, {"f8", "value-8"}, {"f9", "value-9"}, {"new", "y"}, {"nx", "z"}};
    std::map<std::string, std::string> seen;
    f.hash.for_each([&](std::string_view field, EncodedStringView v) { seen[std::string(field)] = v.to_string(); });
    EXPECT_EQ(seen, expected);

    // Another run follows: the blob moves.
    Hash other;
    other.init_empty(&f.ctx, false);
    ASSERT_EQ(other.set("o", "1"), 1);
    std::uint64_t before = HashListpack::blob_bytes(f.hash.blob());
    ASSERT_EQ(f.hash.set("f2", "changed-value"), 0);  // another length: a new blob
    EXPECT_NE(f.hash.handle, handle);
    EXPECT_EQ(f.arena.dead_bytes, before);
    expect_arena_holds_exactly(f.arena, {&f.hash, &other});

    // The last run again, but a holder shares its block: the held bytes stay as they were.
    const auto block_of = [&] { return static_cast<std::uint32_t>(f.hash.handle >> 32); };
    {
        const PageBlock held = f.arena.blocks[block_of()];
        const std::uint64_t at = f.hash.handle;
        const std::string kept(f.hash.blob(), HashListpack::blob_bytes(f.hash.blob()));
        const char* old_bytes = f.hash.blob();
        const std::uint64_t dead = f.arena.dead_bytes;
        ASSERT_EQ(f.hash.set("f2", "changed-again"), 0);
        EXPECT_NE(f.hash.handle, at);
        EXPECT_EQ(std::string(old_bytes, kept.size()), kept);
        EXPECT_EQ(f.arena.dead_bytes, dead + kept.size());
        expect_arena_holds_exactly(f.arena, {&f.hash, &other});
    }

    // A blob that outgrows what its block has left moves to a new block.
    const std::string big(600, 'b');
    int k = 0;
    bool moved = false;
    while (!f.hash.is_full()) {
        const std::uint32_t block = block_of();
        const std::uint64_t at = f.hash.handle;
        const bool fits = static_cast<std::uint32_t>(at) + HashListpack::blob_bytes(f.hash.blob()) + 700 <=
                          f.arena.block_capacity;
        ASSERT_EQ(f.hash.set("big" + std::to_string(k++), big), 1);
        if (fits) {
            EXPECT_EQ(f.hash.handle, at);
        }
        if (block_of() != block) {
            moved = true;
            break;
        }
    }
    EXPECT_TRUE(moved);
    expect_arena_holds_exactly(f.arena, {&f.hash, &other});
    f.hash.check_invariants();
    other.destroy_representation();
}

// A blob in a block of its own gains fields in that block while its pages hold them; a block a
// snapshot shares is never written, and the growth still reads back once the pages are full.
TEST(HashSmallForm, AddedFieldsGrowAnOwnBlockInPlace) {
    Fixture f;
    auto field = [](int k) { return "field-" + std::to_string(k); };
    int k = 0;
    while (HashListpack::blob_bytes(f.hash.blob()) < KeyspaceStorage::kOwnBlockBytes)
        ASSERT_EQ(f.hash.set(field(k++), "value"), 1);
    auto block_of = [&] { return static_cast<std::uint32_t>(f.hash.handle >> 32); };
    ASSERT_NE(f.arena.meta[block_of()].flags & KeyspaceStorage::kOwnBlock, 0);
    // Room left in the block's pages: the next field is written in place.
    if (HashListpack::blob_bytes(f.hash.blob()) + 32 > page_block_size(f.arena.blocks[block_of()])) {
        ASSERT_EQ(f.hash.set(field(k++), "value"), 1);  // the move to a larger block
    }
    std::uint64_t handle = f.hash.handle;
    const std::uint64_t accounted = f.arena.accounted_bytes;
    const std::uint64_t appended = f.arena.appended_bytes;
    const std::uint64_t before = HashListpack::blob_bytes(f.hash.blob());
    ASSERT_EQ(f.hash.set(field(k++), "value"), 1);
    EXPECT_EQ(f.hash.handle, handle);
    EXPECT_EQ(f.arena.accounted_bytes, accounted);
    EXPECT_EQ(f.arena.appended_bytes - appended, HashListpack::blob_bytes(f.hash.blob()) - before);
    EXPECT_EQ(f.arena.meta[block_of()].used, HashListpack::blob_bytes(f.hash.blob()));
    f.hash.check_invariants();

    // A snapshot holds the block: its bytes stay as they were, the blob moves.
    const PageBlock held = f.arena.blocks[block_of()];
    const std::string seen(held.get(), HashListpack::blob_bytes(held.get()));
    ASSERT_EQ(f.hash.set(field(k++), "value"), 1);
    EXPECT_NE(f.hash.handle, handle);
    EXPECT_EQ(std::string(held.get(), seen.size()), seen);

    // Past the block's pages the blob moves to a larger block, and every field reads back.
    handle = f.hash.handle;
    int moves = 0;
    for (int n = 0; n < 800 && !f.hash.is_full(); ++n) {
        ASSERT_EQ(f.hash.set(field(k++), "value"), 1);
        if (f.hash.handle != handle) ++moves;
        handle = f.hash.handle;
    }
    EXPECT_GE(moves, 1);
    EXPECT_LE(moves, 5);  // about one per page of growth, not one per field
    for (int j = 0; j < k; ++j) ASSERT_EQ(f.hash.get(field(j))->to_string(), "value") << j;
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

// Past their head the per-id columns of a full hash grow without moving what they hold (a copy of
// every entry inside one write is a stall in proportion to the field count); a reservation for a
// batch leaves nothing for the batch's fields to allocate in them.
TEST(HashStorageColumns, GrowWithoutMovingAnEntry) {
    constexpr std::uint64_t head = HashIdColumn<std::uint32_t>::kHeadIds;
    HashStorage s(2097152, 0, false, StringEncodingOptions{});
    s.push_back("first", "v");
    for (std::uint64_t i = 1; i <= head; ++i) s.push_back("f" + std::to_string(i), "v");
    const std::uint32_t* offset0 = &s.field_offsets[0];
    const std::uint16_t* length0 = &s.field_lengths[0];
    const std::uint32_t* offset_tail = &s.field_offsets[head];
    const std::uint16_t* value_tail = &s.value_lengths[head];
    for (std::uint64_t i = head + 1; i < 200000; ++i) s.push_back("f" + std::to_string(i), "v");
    EXPECT_EQ(&s.field_offsets[0], offset0);
    EXPECT_EQ(&s.field_lengths[0], length0);
    EXPECT_EQ(&s.field_offsets[head], offset_tail);
    EXPECT_EQ(&s.value_lengths[head], value_tail);
    auto column_bytes = [&] {
        return s.field_offsets.allocated_bytes() + s.field_lengths.allocated_bytes() +
               s.value_lengths.allocated_bytes() + s.relocations.capacity();
    };
    s.reserve_additional(50000);
    const std::uint64_t columns = column_bytes();
    for (int i = 0; i < 50000; ++i) s.push_back("g" + std::to_string(i), "v");
    EXPECT_EQ(column_bytes(), columns);
    EXPECT_EQ(s.view(0), "first");
    EXPECT_EQ(s.view(199999), "f199999");
    s.check_invariants();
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
