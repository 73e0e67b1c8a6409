// The Store's list operations: a randomized workload over several keys against a reference model
// (with the store's invariants, memory total included, after every step), the key-changed hook,
// refusals by the memory ceiling at every budget, and the rule that no key holds an empty list.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "store/store.h"
#include "store/store_headroom.h"

namespace skelda::core {
namespace {

using Model = std::map<std::string, std::deque<std::string>>;

// Collects the keys passed to the change hook, in call order, so a test can check both which key
// was announced and how often. Keys are copied into strings, because the string_view belongs to
// the caller.
struct HookLog {
    std::vector<std::string> keys;
    // Static because the hook is a plain function pointer; the log itself arrives through the user
    // pointer given to set_change_hooks, so the log must outlive its use by the store.
    static void record(void* user, std::string_view key) {
        static_cast<HookLog*>(user)->keys.emplace_back(key);
    }
};

// The tests pass low limits, down to 0, so that short lists already pass the entry limit.
StoreOptions small_lists(std::uint64_t limit) {
    StoreOptions o;
    o.list_listpack_max_entries = limit;
    return o;
}

// Copies the whole list out through lrange 0..-1. A missing key gives an empty vector here, so
// callers that care about absence check type_of as well.
std::vector<std::string> elements(const Store& store, std::string_view key) {
    std::vector<std::string> out;
    for (const EncodedStringView& v : store.lrange(key, 0, -1)) out.push_back(v.to_string());
    return out;
}

// The views point into the strings of v, so v must live until the store call returns. A temporary
// such as views({"x"}) inside the call's own argument list does, since it lasts to the end of the
// full expression.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// An empty deque in the model stands for an absent key: the workload creates entries by merely
// looking them up, and popped-out lists stay in the map. For those the store must have no key at
// all, not an empty list.
void expect_matches(const Store& store, const Model& model) {
    for (const auto& [key, list] : model) {
        if (list.empty()) {
            ASSERT_FALSE(store.type_of(key).has_value()) << key << " left as an empty list";
        } else {
            ASSERT_EQ(elements(store, key), std::vector<std::string>(list.begin(), list.end())) << key;
        }
    }
}

// The parameter is the listpack entry limit, and it also seeds the random generator, so each limit
// runs its own sequence.
class StoreListModelTest : public ::testing::TestWithParam<std::uint64_t> {};

// Each step picks a key and an operation, applies it to the deque and to the store, and compares
// the return values. Then it checks the hook and the invariants. The expected result is worked out
// from the deque before that operation's store call.
TEST_P(StoreListModelTest, MatchesReference) {
    Store store(small_lists(GetParam()));
    HookLog hooks;
    store.set_change_hooks({&hooks, &HookLog::record, nullptr});
    Model model;
    std::mt19937_64 rng(GetParam() + 11);
    const std::vector<std::string> keys = {"a", "b", "c"};
    // Mixes short numbers, runs of 1 to 10 characters, strings of 200 to 2199 bytes and a small
    // set of "v" names. The small ranges make duplicates likely, which lrem and linsert need to be
    // tested properly.
    auto value = [&] {
        switch (rng() % 4) {
            case 0: return std::to_string(rng() % 50);
            case 1: return std::string(1 + rng() % 10, 'x');
            case 2: return std::string(200 + rng() % 2000, 'y');
            default: return std::string("v") + std::to_string(rng() % 20);
        }
    };
    for (int step = 0; step < 3000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        // This creates an empty entry for an unused key. The reference stays valid when the lmove
        // branch adds another key, because std::map does not move its nodes.
        auto& ref = model[key];
        hooks.keys.clear();
        const unsigned op = rng() % 10;
        bool changes = false;
        if (op <= 1) {
            // Usually 1 to 3 elements, but one time in five up to 200, enough to pass the largest
            // entry limit of 32 in a single call.
            std::vector<std::string> vs(1 + rng() % (rng() % 5 == 0 ? 200 : 3));
            for (auto& v : vs) v = value();
            const bool only_existing = rng() % 6 == 0;
            // Must be computed before the deque changes. The push returns the new length, or 0
            // when it is limited to existing lists and the key is absent.
            const std::uint64_t want = only_existing && ref.empty() ? 0 : ref.size() + vs.size();
            if (!(only_existing && ref.empty())) {
                // Elements are pushed one by one, so a left push reverses the batch: pushing 1, 2,
                // 3 onto an empty list gives 3, 2, 1.
                for (auto& v : vs) op == 0 ? ref.push_front(v) : ref.push_back(v);
                changes = true;
            }
            EXPECT_EQ(op == 0 ? store.lpush(key, views(vs), only_existing)
                              : store.rpush(key, views(vs), only_existing),
                      want);
        } else if (op == 2 || op == 3) {
            const bool front = op == 2;
            if (rng() % 2) {
                std::optional<std::string> want;
                if (!ref.empty()) {
                    want = front ? ref.front() : ref.back();
                    front ? ref.pop_front() : ref.pop_back();
                    changes = true;
                }
                EXPECT_EQ(front ? store.lpop(key) : store.rpop(key), want);
            } else {
                // k runs from 0 to 149, so it may be zero, which removes nothing and must stay
                // silent, or exceed the length, which empties the list and removes the key.
                const std::uint64_t k = rng() % 150;
                std::vector<std::string> want;
                // Elements are collected in pop order, so a pop from the right returns the tail
                // first.
                while (want.size() < k && !ref.empty()) {
                    want.push_back(front ? ref.front() : ref.back());
                    front ? ref.pop_front() : ref.pop_back();
                }
                changes = !want.empty();
                EXPECT_EQ(front ? store.lpop(key, k) : store.rpop(key, k), want);
            }
        } else if (op == 4) {
            const std::string& dest = keys[rng() % keys.size()];
            const bool from_left = rng() % 2, to_left = rng() % 2;
            std::optional<std::string> want;
            if (!ref.empty()) {
                // The element is copied out before the pop, which would otherwise destroy it.
                want = from_left ? ref.front() : ref.back();
                from_left ? ref.pop_front() : ref.pop_back();
                // dest may equal key, and then d and ref are the same deque. Popping before
                // pushing makes that a rotation: a, b, c moved from right to left becomes c, a, b.
                // With an empty source this line is not reached, so no destination is created.
                auto& d = model[dest];
                to_left ? d.push_front(*want) : d.push_back(*want);
                changes = true;
            }
            EXPECT_EQ(store.lmove(key, dest, from_left, to_left), want);
        } else if (op == 5) {
            const std::int64_t index = static_cast<std::int64_t>(rng() % 12) - 6;
            const std::string v = value();
            const auto n = static_cast<std::int64_t>(ref.size());
            // Negative indexes count from the tail: with five elements -1 becomes 4, while -6
            // becomes -1 and is out of range.
            const std::int64_t at = index < 0 ? index + n : index;
            using R = Store::LsetResult;
            // The absent key is tested first, since with n = 0 any index would otherwise be
            // reported as out of range.
            const R want =
                ref.empty() ? R::no_such_key : (at < 0 || at >= n ? R::index_out_of_range : R::set);
            if (want == R::set) {
                ref[static_cast<std::size_t>(at)] = v;
                changes = true;
            }
            EXPECT_EQ(store.lset(key, index, v), want);
        } else if (op == 6 && !ref.empty()) {
            // The value generator cannot produce "absent", so that pivot is a certain miss and
            // must return -1 without a hook call. When the key is absent, this branch is skipped
            // and the step does nothing.
            const std::string pivot = rng() % 4 == 0 ? std::string("absent") : ref[rng() % ref.size()];
            const bool before = rng() % 2;
            const std::string v = value();
            // With duplicates, the first match from the head is the pivot.
            auto it = std::find(ref.begin(), ref.end(), pivot);
            std::int64_t want = -1;
            if (it != ref.end()) {
                ref.insert(before ? it : it + 1, v);
                want = static_cast<std::int64_t>(ref.size());
                changes = true;
            }
            EXPECT_EQ(store.linsert(key, before, pivot, v), want);
        } else if (op == 7 && !ref.empty()) {
            // A copy, not a reference, because the loops below erase elements from the deque it
            // came from.
            const std::string v = ref[rng() % ref.size()];
            // Ranges from -2 to 2: a positive count removes from the head, a negative one from the
            // tail, and zero removes all matches.
            const std::int64_t count = static_cast<std::int64_t>(rng() % 5) - 2;
            std::uint64_t want = 0;
            if (count >= 0) {
                for (auto it = ref.begin();
                     it != ref.end() && (count == 0 || want < static_cast<std::uint64_t>(count));) {
                    if (*it == v) {
                        it = ref.erase(it);
                        ++want;
                    } else {
                        ++it;
                    }
                }
            } else {
                // Walks by index from the tail, so an erase shifts only elements already visited
                // and the next i is still right.
                for (std::int64_t i = static_cast<std::int64_t>(ref.size()) - 1;
                     i >= 0 && want < static_cast<std::uint64_t>(-count); --i) {
                    if (ref[static_cast<std::size_t>(i)] == v) {
                        ref.erase(ref.begin() + i);
                        ++want;
                    }
                }
            }
            changes = want > 0;
            EXPECT_EQ(store.lrem(key, count, v), want);
        } else if (op == 8) {
            const std::int64_t start = static_cast<std::int64_t>(rng() % 20) - 10;
            const std::int64_t stop = static_cast<std::int64_t>(rng() % 40) - 10;
            std::uint64_t first = 0, n = 0;
            // Turns the signed, inclusive start and stop into a first position and a count. The
            // model then keeps exactly the elements from first up to first + n; if n is 0 the key
            // must disappear.
            Store::list_range_bounds(ref.size(), start, stop, first, n);
            const bool existed = !ref.empty();
            std::deque<std::string> kept(ref.begin() + static_cast<std::ptrdiff_t>(first),
                                         ref.begin() + static_cast<std::ptrdiff_t>(first + n));
            ref = kept;
            // Trimming an existing list is announced even when no element is dropped, so this
            // depends on the key having existed and not on a change in length.
            changes = existed;
            store.ltrim(key, start, stop);
        } else if (op == 9) {
            const std::int64_t index = static_cast<std::int64_t>(rng() % 10) - 5;
            const auto n = static_cast<std::int64_t>(ref.size());
            const std::int64_t at = index < 0 ? index + n : index;
            // Read before the bounds check so that both outcomes, no value and the right element,
            // are tested on the same call.
            const auto got = store.lindex(key, index);
            if (at < 0 || at >= n) {
                EXPECT_FALSE(got.has_value());
            } else {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->to_string(), ref[static_cast<std::size_t>(at)]);
            }
            EXPECT_EQ(store.llen(key), ref.size());
        }
        // At least one call is required, not exactly one, because an operation such as lmove may
        // touch two keys. A step without a change must be silent; the exception is lmove from an
        // absent source, whose hook calls are not checked.
        if (changes) {
            EXPECT_FALSE(hooks.keys.empty()) << "step " << step << " op " << op;
        } else if (op != 4) {
            EXPECT_TRUE(hooks.keys.empty()) << "step " << step << " op " << op;
        }
        ASSERT_NO_THROW(store.check_invariants()) << "step " << step;
        for (const auto& [k, l] : model) {
            // find_list gives null for keys that are absent at this point; the others have their
            // own list structure checked in addition to the store's.
            if (const List* list = store.find_list(k)) {
                ASSERT_NO_THROW(list->check_invariants());
            }
        }
        // Comparing the full contents costs time in proportion to the lists, so it runs every 50
        // steps, with a last comparison after the loop.
        if (step % 50 == 0) expect_matches(store, model);
    }
    expect_matches(store, model);
}

// 32 leaves room for short lists under the limit, 3 is crossed constantly, and 0 is exceeded by
// any non-empty list.
INSTANTIATE_TEST_SUITE_P(SmallLimits, StoreListModelTest, ::testing::Values(32, 3, 0));

TEST(StoreListTest, EdgeCases) {
    Store store{StoreOptions{}};
    HookLog hooks;
    store.set_change_hooks({&hooks, &HookLog::record, nullptr});
    const std::vector<std::string> abc = {"a", "b", "c"};

    // A push limited to existing keys must neither create the key nor fire the hook.
    EXPECT_EQ(store.lpush("k", views(abc), true), 0u);
    EXPECT_FALSE(store.type_of("k"));
    EXPECT_TRUE(hooks.keys.empty());

    EXPECT_EQ(store.lpush("k", views(abc), false), 3u);
    EXPECT_EQ(elements(store, "k"), (std::vector<std::string>{"c", "b", "a"}));
    hooks.keys.clear();
    // Asking for more than the list holds returns what there is, tail first, and removes the
    // emptied key with a single hook call.
    EXPECT_EQ(store.rpop("k", 10), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(store.type_of("k"));
    EXPECT_EQ(hooks.keys, std::vector<std::string>{"k"});

    const std::vector<std::string> five = {"1", "2", "3", "4", "5"};
    store.rpush("f", views(five), false);
    // Bounds beyond either end are clamped to the list. The next three ranges are empty: start
    // after stop, start at the length, and a stop of -6, which falls before the first of five
    // elements.
    EXPECT_EQ(store.lrange("f", -100, 100).size(), 5u);
    EXPECT_TRUE(store.lrange("f", 3, 1).empty());
    EXPECT_TRUE(store.lrange("f", 5, 10).empty());
    EXPECT_TRUE(store.lrange("f", 0, -6).empty());
    EXPECT_EQ(store.lindex("f", -1)->to_string(), "5");
    EXPECT_FALSE(store.lindex("f", 5));
    EXPECT_EQ(store.lset("missing", 0, "x"), Store::LsetResult::no_such_key);
    EXPECT_EQ(store.lset("f", -6, "x"), Store::LsetResult::index_out_of_range);
    hooks.keys.clear();
    // An absent pivot gives -1, whereas an absent key, tested below, gives 0.
    EXPECT_EQ(store.linsert("f", true, "nope", "x"), -1);
    EXPECT_TRUE(hooks.keys.empty());
    EXPECT_EQ(store.linsert("missing", true, "1", "x"), 0);
    // Keeps all five elements and still fires the hook once; the log was empty until here.
    store.ltrim("f", 0, -1);
    EXPECT_EQ(hooks.keys, std::vector<std::string>{"f"});
    EXPECT_EQ(store.lpop("f", 0).size(), 0u);
    EXPECT_EQ(store.llen("f"), 5u);

    // Rotation fires the hook once.
    hooks.keys.clear();
    EXPECT_EQ(store.lmove("f", "f", false, true), "5");
    EXPECT_EQ(elements(store, "f"), (std::vector<std::string>{"5", "1", "2", "3", "4"}));
    EXPECT_EQ(hooks.keys, std::vector<std::string>{"f"});

    store.rpush("one", views({"x"}), false);
    // Start 1 lies past the only element, so nothing is kept and the key goes.
    store.ltrim("one", 1, -1);
    EXPECT_FALSE(store.type_of("one"));

    const std::vector<std::string> xs = {"x", "a", "x", "b", "x"};
    store.rpush("r", views(xs), false);
    // Takes the last two of the three x elements, so the one at the head survives.
    EXPECT_EQ(store.lrem("r", -2, "x"), 2u);
    EXPECT_EQ(elements(store, "r"), (std::vector<std::string>{"x", "a", "b"}));
    EXPECT_EQ(store.lrem("r", 0, "x"), 1u);
    EXPECT_EQ(store.lrem("r", 0, "a"), 1u);
    // Removes the last remaining element, which must remove the key too.
    EXPECT_EQ(store.lrem("r", 0, "b"), 1u);
    EXPECT_FALSE(store.type_of("r"));

    // The implementation a list was created with stays.
    store.rpush("p", views({"x"}), false, ListImplementation::pma);
    // The requested implementation counts only when the push creates the list; here the key
    // already exists, so the request has no effect.
    store.rpush("p", views({"y"}), false, ListImplementation::segmented);
    EXPECT_EQ(store.list_memory_stats("p")->implementation, ListImplementation::pma);
    EXPECT_EQ(store.list_memory_stats("f")->implementation, ListImplementation::segmented);
    store.set("s", "text");
    // A list push on a string key throws, and the invariants are checked afterwards to show that
    // the refused call left the store consistent.
    EXPECT_THROW(store.rpush("s", views({"x"}), false), std::logic_error);
    store.check_invariants();
}

// Uses 300 elements against a limit of 4, so copy, rename and optimize all act on a list far
// beyond the entry limit.
TEST(StoreListTest, CopyRenameAndTypeSeams) {
    Store store{small_lists(4)};
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back("e" + std::to_string(i));
    store.rpush("big", views(many), false);
    EXPECT_EQ(store.copy("big", "copy", false, 0), CopyResult::copied);
    // Changes the source after the copy; the copy must still hold all 300 elements.
    store.lpop("big");
    EXPECT_EQ(store.llen("copy"), 300u);
    EXPECT_EQ(store.rename("copy", "moved", false, 0), RenameResult::moved);
    EXPECT_EQ(elements(store, "moved"), many);
    EXPECT_EQ(store.type_of("moved"), KeyType::list);
    EXPECT_TRUE(store.optimize("moved", 1.0).has_value());
    EXPECT_EQ(elements(store, "moved"), many);
    EXPECT_TRUE(store.erase_key("big"));
    store.check_invariants();
}

// ---------------------------------------------------------------- memory ceiling

struct Snapshot {
    std::vector<std::string> source, destination;
    bool destination_exists;
};

// Each change is refused at every budget from none upwards until it succeeds; every refusal
// leaves what the operation promises, and the store's invariants hold throughout.
TEST(StoreListMemoryTest, RefusalsAtEveryBudget) {
    std::vector<std::string> base;
    // Lengths run from 20 to 219 bytes, so elements differ in size as well as in letter.
    for (int i = 0; i < 200; ++i) base.push_back(std::string(20 + i % 300, static_cast<char>('a' + i % 20)));
    const std::vector<std::string> batch(40, std::string(500, 'n'));

    struct Op {
        const char* name;
        std::function<void(Store&)> run;
        // True when a refusal must leave both lists as they were, with no new key and no hook
        // call. False when the operation may stop part way, provided the hook reports it.
        bool all_or_nothing;
    };
    const std::vector<Op> ops = {
        {"lmove to new key", [](Store& s) { s.lmove("src", "fresh", true, false); }, true},
        {"lmove to existing", [](Store& s) { s.lmove("src", "dst", false, true); }, true},
        {"rpoplpush rotation", [](Store& s) { s.lmove("src", "src", false, true); }, true},
        {"lset", [](Store& s) { s.lset("src", 7, std::string(5000, 'L')); }, true},
        {"linsert", [](Store& s) { s.linsert("src", true, "b", std::string(3000, 'I')); }, true},
        {"lpop", [](Store& s) { s.lpop("src"); }, true},
        {"rpush batch new key", [&](Store& s) { s.rpush("fresh", views(batch), false); }, true},
        {"lpush batch", [&](Store& s) { s.lpush("dst", views(batch), false); }, false},
        {"lrem all", [](Store& s) { s.lrem("src", 0, "b"); }, false},
        {"ltrim", [](Store& s) { s.ltrim("src", 5, 150); }, false},
    };
    for (const std::uint64_t small_limit : {std::uint64_t{32}, std::uint64_t{0}}) {
        for (const Op& op : ops) {
            bool succeeded = false;
            // The budget grows by 16 bytes up to 256, then by half each time: 384, 576, 864. Small
            // steps find the small allocations, and the growing ones reach large budgets quickly.
            for (std::uint64_t room = 0; !succeeded && room < 2000000;
                 room = room < 256 ? room + 16 : room * 3 / 2) {
                // A fresh store for each budget, since a partly completed operation would change
                // the starting point of the next attempt.
                Store store(small_lists(small_limit));
                std::vector<std::string> b = base;
                // Puts 23 single "b" elements at positions 0, 9, up to 198, as matches for lrem
                // and as the pivot for linsert.
                for (int i = 0; i < 200; i += 9) b[static_cast<std::size_t>(i)] = "b";
                store.rpush("src", views(b), false);
                store.rpush("dst", views({"d1", "d2"}), false);
                const std::vector<std::string> src_before = elements(store, "src");
                const std::vector<std::string> dst_before = elements(store, "dst");
                int hooks = 0;
                // Installed after the setup pushes, so the counter sees calls from the tested
                // operation alone.
                store.set_change_hooks(
                    {&hooks, [](void* u, std::string_view) { ++*static_cast<int*>(u); }, nullptr});
                try {
                    // Declared inside the try block so that its destructor lifts the ceiling
                    // before the handler runs; the reads there must not be refused themselves.
                    testing::Headroom headroom(store, room);
                    op.run(store);
                    succeeded = true;
                } catch (const MaxMemoryExceeded&) {
                    const std::vector<std::string> src_after = elements(store, "src");
                    const std::vector<std::string> dst_after = elements(store, "dst");
                    if (op.all_or_nothing) {
                        ASSERT_EQ(src_after, src_before) << op.name << " room " << room;
                        ASSERT_EQ(dst_after, dst_before) << op.name << " room " << room;
                        ASSERT_FALSE(store.type_of("fresh")) << op.name << " room " << room;
                        ASSERT_EQ(hooks, 0) << op.name;
                    } else if (src_after != src_before || dst_after != dst_before) {
                        ASSERT_GT(hooks, 0) << op.name << ": a partial change must be announced";
                    }
                }
                ASSERT_NO_THROW(store.check_invariants()) << op.name << " room " << room;
            }
            // Fails if the operation was still refused at the largest budget tried, so the loop
            // cannot end quietly without a success.
            EXPECT_TRUE(succeeded) << op.name;
        }
    }
}

}  // namespace
}  // namespace skelda::core
