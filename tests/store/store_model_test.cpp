// Randomized sequences of store operations against a simple reference model
// (key -> value, deadline) with a controlled clock; the keyspace invariants
// (dense ids, index and columns agree, TTL set and key ids agree, running
// memory total equals the full walk) are checked after every step.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store.h"

namespace skelda::core {
namespace {

// The expected state of one key. The deadline is an absolute time in milliseconds on the model's
// clock, and no value means the key does not expire.
struct Entry {
    std::string value;
    std::optional<std::uint64_t> deadline;
};

// Due keys stay in the map until something purges them, as they do in the store. Dropping them as
// soon as the clock moves would make the sizes disagree.
class Model {
public:
    std::map<std::string, Entry> keys;
    std::uint64_t now = 1'000'000;

    // A deadline equal to now is already due.
    bool due(const Entry& e) const { return e.deadline && *e.deadline <= now; }
    void purge(const std::string& k) {
        auto it = keys.find(k);
        if (it != keys.end() && due(it->second)) keys.erase(it);
    }
};

// Covers different shapes of string value: integers, UUID layout, short and long runs of one
// character, and arbitrary bytes.
std::string make_value(std::mt19937_64& rng) {
    static const char* hex = "0123456789abcdef";
    switch (rng() % 7) {
        case 0: return std::to_string(static_cast<long long>(rng() % 2000) - 1000);
        // Uses the full unsigned 64-bit range, so about half of these do not fit a signed integer
        // and must be refused by incr_by.
        case 1: return std::to_string(rng());
        case 2: {
            // Hex digits with dashes at 8, 13, 18 and 23, the usual UUID text form.
            std::string u(36, '-');
            for (std::size_t i = 0; i < 36; ++i)
                if (i != 8 && i != 13 && i != 18 && i != 23) u[i] = hex[rng() % 16];
            return u;
        }
        case 3: return std::string(rng() % 14, static_cast<char>('a' + rng() % 26));
        // Parses as the integer 7, but must be read back with its leading zeros.
        case 4: return "007";
        case 5: return std::string(1500 + rng() % 2500, static_cast<char>('A' + rng() % 26));
        default: {
            std::string s(15 + rng() % 60, 'x');
            // Arbitrary bytes, including zero bytes, so lengths must be carried and not found by a
            // terminator.
            for (auto& c : s) c = static_cast<char>(rng());
            return s;
        }
    }
}

std::string make_key(std::mt19937_64& rng) {
    // Rare long names of 200 to 999 bytes and the empty name test the extremes; the 48 common
    // names keep collisions between steps frequent.
    if (rng() % 50 == 0) return std::string(200 + rng() % 800, static_cast<char>('k' + rng() % 3));
    if (rng() % 40 == 0) return "";
    return "key:" + std::to_string(rng() % 48);
}

// The sizes are compared first, so a key that exists only in the store is found too. Keys that are
// due but not yet purged count on both sides.
void check_contents(Store& store, const Model& model) {
    ASSERT_EQ(store.keyspace().size(), model.keys.size());
    for (const auto& [k, e] : model.keys) {
        const auto v = store.get(k);
        ASSERT_TRUE(v) << "missing key " << k.substr(0, 20);
        ASSERT_EQ(v->to_string(), e.value) << k.substr(0, 20);
        ASSERT_EQ(store.expiretime_ms(k), e.deadline ? static_cast<std::int64_t>(*e.deadline) : -1)
            << k.substr(0, 20);
    }
}

// Runs one random sequence. Each step performs the operation on both sides, compares the results,
// and then checks the store's invariants. The seed fixes the sequence of draws.
void run_model(StoreOptions options, std::uint64_t seed, int steps) {
    Store store(options);
    Model model;
    model.now = store.now_ms();  // the scan reads the real clock; the model's runs ahead of it
    std::mt19937_64 rng(seed);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        const std::string k = make_key(rng);
        const std::string k2 = make_key(rng);
        // Used as a percentage: values below 85 are commands on k, and the rest advance the clock,
        // expire keys, count them or scan.
        const int op = static_cast<int>(rng() % 100);
        // Every key command purges its first key first, as the dispatcher does.
        if (op < 85) {
            // The expected answer is read from the model before the model purges the key itself.
            ASSERT_EQ(store.purge_if_expired(k, model.now),
                      model.keys.count(k) && model.due(model.keys.at(k)));
            model.purge(k);
        }
        if (op < 22) {
            const std::string v = make_value(rng);
            store.set(k, v);
            // A plain set also drops any earlier deadline, unlike set_keep_ttl below, which
            // replaces only the value.
            model.keys[k] = Entry{v, std::nullopt};
        } else if (op < 27) {
            const std::string v = make_value(rng);
            store.set_keep_ttl(k, v);
            auto& e = model.keys[k];
            e.value = v;
        } else if (op < 35) {
            const auto v = store.get(k);
            const auto it = model.keys.find(k);
            ASSERT_EQ(v.has_value(), it != model.keys.end());
            if (v) {
                ASSERT_EQ(v->to_string(), it->second.value);
            }
        } else if (op < 42) {
            ASSERT_EQ(store.erase_key(k), model.keys.erase(k) == 1);
        } else if (op < 48) {
            const bool nx = rng() % 3 == 0;
            const RenameResult r = store.rename(k, k2, nx, model.now);
            // The destination is purged only once the source is known to exist.
            if (model.keys.count(k) && k != k2) model.purge(k2);
            if (!model.keys.count(k)) {
                // Since k was purged above, a source that had expired is reported as missing.
                ASSERT_EQ(r, RenameResult::no_source);
            } else if (k == k2) {
                // Renaming a key to itself succeeds and changes nothing, but with nx the
                // destination counts as existing.
                ASSERT_EQ(r, nx ? RenameResult::destination_exists : RenameResult::moved);
            } else if (nx && model.keys.count(k2)) {
                ASSERT_EQ(r, RenameResult::destination_exists);
            } else {
                ASSERT_EQ(r, RenameResult::moved);
                // Copied before the erase destroys it. The deadline travels with the value, so the
                // destination's old deadline is lost, even if the source has none.
                Entry e = model.keys.at(k);
                model.keys.erase(k);
                model.keys[k2] = e;
            }
        } else if (op < 54) {
            const bool replace = rng() % 2 == 0;
            const CopyResult r = store.copy(k, k2, replace, model.now);
            if (k == k2) {
                // The same name is rejected before the source is looked up, so the result is the
                // same for a missing key.
                ASSERT_EQ(r, CopyResult::same_key);
            } else {
                if (model.keys.count(k)) model.purge(k2);
                if (!model.keys.count(k)) {
                    ASSERT_EQ(r, CopyResult::no_source);
                } else if (model.keys.count(k2) && !replace) {
                    ASSERT_EQ(r, CopyResult::destination_exists);
                } else {
                    ASSERT_EQ(r, CopyResult::copied);
                    model.keys[k2] = model.keys.at(k);
                }
            }
        } else if (op < 66) {
            // Two thirds of the calls carry no condition; the others use any mix of the four flag
            // bits, including contradictory ones.
            const std::uint32_t flags = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % 16) : 0;
            // From 50 ms before now to 1949 ms after it, so some deadlines have already passed.
            const std::uint64_t when = model.now - 50 + rng() % 2000;
            const bool ok = store.expire_at_ms(k, when, model.now, flags);
            auto it = model.keys.find(k);
            bool want = it != model.keys.end();
            if (want) {
                const auto d = it->second.deadline;
                const bool nx = flags & 1, xx = flags & 2, gt = flags & 4, lt = flags & 8;
                // Combined with nx, both xx and gt are refused, while lt is let through when the
                // key has no deadline.
                if (nx && (d || xx || gt)) want = false;
                // With xx a deadline must exist. gt then needs a later time and lt an earlier one;
                // an equal time is refused, and so are gt and lt together.
                if (!nx && xx && (!d || (gt && (lt || when <= *d)) || (!gt && lt && when >= *d)))
                    want = false;
                // A missing deadline counts as infinitely far away: gt can never exceed it,
                // whereas lt, below, accepts any time.
                if (!nx && !xx && gt && (!d || lt || when <= *d)) want = false;
                if (!nx && !xx && !gt && lt && d && when >= *d) want = false;
            }
            ASSERT_EQ(ok, want);
            if (want) {
                // An accepted deadline that is not in the future deletes the key at once, and the
                // call still returns true.
                if (when > model.now) {
                    it->second.deadline = when;
                } else {
                    model.keys.erase(it);
                }
            }
        } else if (op < 70) {
            auto it = model.keys.find(k);
            const bool had = it != model.keys.end() && it->second.deadline;
            ASSERT_EQ(store.persist(k), had);
            if (had) it->second.deadline.reset();
        } else if (op < 74) {
            const auto r = store.append(k, "+tail");
            // Creates an empty entry when the key is missing, so append then yields just the tail.
            // An existing deadline is kept.
            auto& e = model.keys[k];
            e.value += "+tail";
            ASSERT_EQ(r, e.value.size());
        } else if (op < 80) {
            const long long delta = static_cast<long long>(rng() % 100) - 50;
            const auto r = store.incr_by(k, delta);
            auto it = model.keys.find(k);
            std::optional<long long> want;
            if (it == model.keys.end()) {
                // A missing key counts as 0.
                want = delta;
            } else {
                // strtoll sets errno on overflow but does not clear it on success, so an old value
                // would spoil the check below.
                errno = 0;
                char* end = nullptr;
                const long long old = std::strtoll(it->second.value.c_str(), &end, 10);
                const std::string& text = it->second.value;
                // strtoll also accepts leading spaces and a plus sign, so the first character is
                // checked separately. Comparing end with the full size refuses trailing text,
                // embedded zero bytes and a lone minus sign.
                const bool integer = !text.empty() &&
                                     (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) &&
                                     end == text.c_str() + text.size() && errno == 0;
                long long sum;
                if (integer && !__builtin_add_overflow(old, delta, &sum)) want = sum;
            }
            ASSERT_EQ(r, want);
            // Only the value changes, so the deadline stays. On a refusal the model is left alone
            // and the later content check expects the old text.
            if (want) model.keys[k].value = std::to_string(*want);
        } else if (op < 85) {
            const auto p = store.pttl_ms(k, model.now);
            auto it = model.keys.find(k);
            // -2 means no such key and -1 no deadline. The purge at the start of the step leaves
            // only deadlines after now, so the subtraction cannot wrap.
            const std::int64_t want = it == model.keys.end() ? -2
                                      : !it->second.deadline
                                          ? -1
                                          : static_cast<std::int64_t>(*it->second.deadline - model.now);
            ASSERT_EQ(p, want);
        } else if (op < 92) {
            // Moves time by 0 to 699 ms without purging, which leaves due keys for later
            // operations to meet.
            model.now += rng() % 700;
        } else if (op < 96) {
            const std::uint64_t max = rng() % 6;
            std::uint64_t due = 0;
            for (const auto& [key, e] : model.keys) due += model.due(e);
            const std::uint64_t removed = store.active_expire(model.now, max);
            // At most max keys go, and never fewer than that while enough are due. With max 0
            // nothing is removed.
            ASSERT_EQ(removed, std::min(max, due));
            std::uint64_t gone = 0;
            for (auto it = model.keys.begin(); it != model.keys.end();) {
                // Which due keys are taken is not prescribed, so the model asks the store what is
                // gone and requires each of those to have been due.
                if (!store.keyspace().find_id(it->first)) {
                    ASSERT_TRUE(model.due(it->second)) << "a key that was not due expired";
                    it = model.keys.erase(it);
                    ++gone;
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(gone, removed);
        } else if (op < 98) {
            for (auto it = model.keys.begin(); it != model.keys.end();)
                it = model.due(it->second) ? model.keys.erase(it) : std::next(it);
            // The model has just dropped its due keys, and the content check compares the raw
            // keyspace size, so dbsize has to remove them from the store as well.
            ASSERT_EQ(store.dbsize(model.now), model.keys.size());
        } else {
            // A full scan reports every key that is not due, once.
            for (auto it = model.keys.begin(); it != model.keys.end();)
                it = model.due(it->second) ? model.keys.erase(it) : std::next(it);
            // Also clears keys due by the model's clock, which the scan, reading the earlier real
            // clock, could still report.
            ASSERT_EQ(store.dbsize(model.now), model.keys.size());
            // A multiset, so a key reported twice shows up as a difference.
            std::multiset<std::string> seen;
            std::uint64_t cursor = 0;
            do {
                // The batch size changes between 1 and 12 from call to call, so the cursor must
                // not depend on a constant count. A returned cursor of 0 ends the scan.
                cursor = store.scan(cursor, 1 + rng() % 12, [&](std::string_view key, KeyType type) {
                    EXPECT_EQ(type, KeyType::string);
                    seen.insert(std::string(key));
                });
            } while (cursor != 0);
            std::multiset<std::string> want;
            for (const auto& [key, e] : model.keys) want.insert(key);
            ASSERT_EQ(seen, want);
        }
        store.check_invariants();
        if (step % 8 == 0) check_contents(store, model);
        // A failed assertion inside check_contents returns from that helper only, so the run is
        // stopped here, before later steps bury the first difference.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "after op " << op << " on " << k.substr(0, 16) << ", " << k2.substr(0, 16);
            return;
        }
    }
    check_contents(store, model);
}

TEST(StoreModel, ClassicKeyIndex) {
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        run_model(StoreOptions{}, seed, 3000);
    }
}

// The same workload on the real-time hash, with an index size of 2 MiB.
TEST(StoreModel, RealTimeKeyIndex) {
    StoreOptions o;
    o.real_time = true;
    o.hash_implementation = HashImplementation::rt;
    o.rt_hash_index_bytes = 2u << 20;
    run_model(o, 7, 3000);
}

TEST(StoreModel, CompressedAndVerbatimEncodings) {
    StoreOptions lz4;
    // Generated values fall on both sides of 100 bytes: most kinds stay below 75, and the long
    // runs have at least 1500.
    lz4.string_encoding.set_lz4_threshold_from_option(100);
    run_model(lz4, 11, 2000);
    StoreOptions verbatim;
    // The sequence must give the same visible results with this setting, since the model knows
    // nothing about encodings.
    verbatim.string_encoding.set_verbatim(true);
    run_model(verbatim, 12, 2000);
}

}  // namespace
}  // namespace skelda::core
