// The sorted-set operations of the Store. Each finds the key, works on the ZSet in its value
// slot and then keeps the keyspace consistent: the running sum of value bytes, the key-changed
// hook, and the deletion of a key whose set became empty.
//
// Failure: the sorted set's own operations leave a valid set when they throw. Whatever was
// applied before an exception stays applied (as the command layer expects), is announced through
// the key-changed hook, and never leaves an empty set behind as a key.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.h"

namespace skelda::core {
namespace {

using detail::zset_value_bytes;

// A packed set's score of member text: text that is not a member of its kind is simply absent.
std::optional<double> packed_score(const PackedZSet& set, std::string_view member) {
    const PackedZSetLookup found = set.score(member);
    if (!found.member_valid || !found.found) return std::nullopt;
    return found.score;
}

double combine(ZSetAggregate aggregate, double old, double v) {
    switch (aggregate) {
        case ZSetAggregate::sum: return v + old;
        case ZSetAggregate::min: return old > v ? v : old;
        case ZSetAggregate::max: return old < v ? v : old;
    }
    return v;
}

// Runs a read of `set` and reports what it made the set's lazy caches grow.
// Sources that are read in full are noted before anything could replace them.
template <class Read>
auto noting_read(const Store& store, const ZSet& set, Read&& read) {
    const std::uint64_t lazy = detail::zset_lazy_cache_bytes(set);
    try {
        auto result = read();
        store.note_zset_read(set, lazy);
        return result;
    } catch (...) {
        store.note_zset_read(set, lazy);
        throw;
    }
}

// One source of a union or intersection: a standard set, read in place, or a packed set, read
// through member texts (its entries as canonical text; lookups parse the text for its kind, so
// several texts can name one packed member).
struct ZSetSource {
    const ZSet* standard = nullptr;
    const PackedZSet* packed = nullptr;

    std::uint64_t size() const noexcept { return standard != nullptr ? standard->size() : packed->size(); }
    std::optional<double> score(std::string_view member) const {
        return standard != nullptr ? standard->score(member) : packed_score(*packed, member);
    }
    // f(member, score) for every entry in ascending (score, member) order.
    template <class F>
    void for_each(const Store& store, F&& f) const {
        if (standard != nullptr) {
            noting_read(store, *standard, [&] { return standard->for_each_entry(f); });
            return;
        }
        for (const PackedZSetEntry& e : packed->range_by_rank(0, -1, false)) f(e.member, e.score);
    }
};

}  // namespace

// ---------------------------------------------------------------- lookups

void Store::note_zset_read(const ZSet& set, std::uint64_t lazy_bytes_before) const {
    const std::uint64_t after = detail::zset_lazy_cache_bytes(set);
    // The running sum is a cache of the report, kept in step even by const reads; no Store is
    // ever defined const, so the cast only lifts the constness of the access path.
    if (after != lazy_bytes_before)
        const_cast<Keyspace&>(keyspace_).note_value_bytes(lazy_bytes_before, after);
}

ZSet* Store::find_zset(std::string_view key) {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::zset) return nullptr;
    return &detail::zset_in(keyspace_.slot_at(ref->id));
}

const ZSet* Store::find_zset(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::zset) return nullptr;
    return &detail::zset_in(keyspace_.slot_at(ref->id));
}

std::optional<double> Store::zscore(std::string_view key, std::string_view member) const {
    if (const ZSet* z = find_zset(key)) return z->score(member);
    if (const PackedZSet* packed = find_packed_zset(key)) return packed_score(*packed, member);
    return std::nullopt;
}

std::uint64_t Store::zcard(std::string_view key) const {
    const ZSet* z = find_zset(key);
    return z == nullptr ? 0 : z->size();
}

std::optional<std::uint64_t> Store::zrank(std::string_view key, std::string_view member) const {
    if (const ZSet* z = find_zset(key)) return noting_read(*this, *z, [&] { return z->rank(member); });
    return std::nullopt;
}

std::optional<std::uint64_t> Store::zrevrank(std::string_view key, std::string_view member) const {
    if (const ZSet* z = find_zset(key))
        return noting_read(*this, *z, [&] { return z->reverse_rank(member); });
    return std::nullopt;
}

std::uint64_t Store::zcount(std::string_view key, double min, bool min_exclusive, double max,
                            bool max_exclusive) const {
    const ZSet* z = find_zset(key);
    if (z == nullptr) return 0;
    const ZSetRangeBounds b =
        noting_read(*this, *z, [&] { return z->score_range_bounds(min, min_exclusive, max, max_exclusive); });
    return b.valid ? b.count : 0;
}

std::vector<ZSetRangeEntry> Store::zrange(std::string_view key, std::int64_t start, std::int64_t stop) const {
    const ZSet* z = find_zset(key);
    if (z == nullptr) return {};
    return noting_read(*this, *z, [&] { return z->range(start, stop); });
}

std::uint64_t Store::zrange_size(std::string_view key, std::int64_t start, std::int64_t stop) const {
    const ZSet* z = find_zset(key);
    if (z == nullptr) return 0;
    const ZSetRangeBounds b = z->range_bounds(start, stop);
    return b.valid ? b.count : 0;
}

std::optional<ZSetMemoryStats> Store::zset_memory_stats(std::string_view key) const {
    if (const ZSet* z = find_zset(key)) return z->memory_stats(&zset_options);
    return std::nullopt;
}

// ---------------------------------------------------------------- adding

ZAddResult Store::zadd(std::string_view key, std::span<const ZAddItem> items, ZAddOptions options) {
    ZAddResult result;
    if (items.empty()) return result;
    for (const ZAddItem& item : items) {
        if (std::isnan(item.score)) {
            result.nan = true;
            return result;
        }
    }
    const auto found = id_of(key);
    ZSet* z = nullptr;
    bool created = false;
    if (found && keyspace_.type_at(*found) == KeyType::zset) {
        z = &detail::zset_in(keyspace_.slot_at(*found));
    } else if (options.xx) {
        return result;
    } else if (found) {
        throw std::logic_error(kNotAZSetKey);
    } else {
        ZSet fresh(&zset_options);  // a charge that fails here has created nothing
        const std::uint64_t id = keyspace_.create_key(key, KeyType::zset);
        z = &detail::construct_zset_in(keyspace_.slot_at(id), std::move(fresh));
        keyspace_.note_value_bytes(0, zset_value_bytes(*z));
        created = true;
    }

    const std::uint64_t before = zset_value_bytes(*z);
    // Counts, hook and cleanup for every way out, the exceptional one included.
    auto settle = [&] {
        keyspace_.note_value_bytes(before, zset_value_bytes(*z));
        if (z->empty()) {
            if (created) {
                keyspace_.rollback_last_created_key(key);
            } else {
                erase_key(key);
            }
            return;
        }
        if (result.changed > 0) fire_key_changed(key);
    };
    try {
        for (const ZAddItem& item : items) {
            const ZSetAddResult one = z->add(item.score, item.member, options, &zset_options);
            if (one.status == ZSetAddResult::kNaN) {
                result.nan = true;
                break;
            }
            if (one.status != ZSetAddResult::kDone) continue;
            result.added += one.added ? 1 : 0;
            result.changed += one.changed ? 1 : 0;
            if (options.incr) {
                result.score = one.score;
                result.has_score = true;
            }
        }
    } catch (...) {
        settle();
        throw;
    }
    settle();
    return result;
}

ZAddResult Store::zadd(std::string_view key, double score, std::string_view member) {
    const ZAddItem item{score, member};
    return zadd(key, std::span<const ZAddItem>(&item, 1), ZAddOptions{});
}

// ---------------------------------------------------------------- removing

void Store::finish_zset_removal(std::string_view key, ZSet& set, std::uint64_t n,
                                std::uint64_t bytes_before) {
    set.compact_after_removal_if_needed(n);
    if (set.is_full()) {
        // Optional upkeep: a refused rehash leaves the index as it was.
        try {
            set.cleanup_member_index_after_removal_if_needed(n);
        } catch (const std::bad_alloc&) {
        }
    }
    keyspace_.note_value_bytes(bytes_before, zset_value_bytes(set));
    if (set.empty()) {
        erase_key(key);  // drops the expiry and calls the hook
    } else if (n > 0) {
        fire_key_changed(key);
    }
}

std::uint64_t Store::zrem(std::string_view key, std::span<const std::string_view> members) {
    ZSet* z = find_zset(key);
    if (z == nullptr) return 0;
    const std::uint64_t before = zset_value_bytes(*z);
    std::uint64_t n = 0;
    try {
        for (const std::string_view m : members) n += z->remove(m) ? 1 : 0;
    } catch (...) {
        finish_zset_removal(key, *z, n, before);
        throw;
    }
    finish_zset_removal(key, *z, n, before);
    return n;
}

std::uint64_t Store::zremrangebyscore(std::string_view key, double min, bool min_exclusive, double max,
                                      bool max_exclusive) {
    ZSet* z = find_zset(key);
    if (z == nullptr) return 0;
    const std::uint64_t before = zset_value_bytes(*z);
    std::uint64_t n = 0;
    try {
        z->remove_by_score_range(min, min_exclusive, max, max_exclusive, &n);
    } catch (...) {
        finish_zset_removal(key, *z, n, before);
        throw;
    }
    finish_zset_removal(key, *z, n, before);
    return n;
}

std::uint64_t Store::zremrangebyrank(std::string_view key, std::int64_t start, std::int64_t stop) {
    ZSet* z = find_zset(key);
    if (z == nullptr) return 0;
    const std::uint64_t before = zset_value_bytes(*z);
    const ZSetRangeBounds b = z->range_bounds(start, stop);
    if (!b.valid) return 0;
    std::uint64_t n = 0;
    try {
        const std::vector<std::string> members = z->copy_members(b.start, b.count);
        for (const std::string& m : members) n += z->remove(m) ? 1 : 0;
    } catch (...) {
        finish_zset_removal(key, *z, n, before);
        throw;
    }
    finish_zset_removal(key, *z, n, before);
    return n;
}

void Store::remove_zset_ends(std::string_view key, ZSet& set, std::uint64_t k, bool from_max,
                             std::uint64_t bytes_before, const ZSet::EndRemoval& prepared) {
    std::uint64_t n = 0;
    try {
        for (std::uint64_t i = 0; i < k; ++i) n += set.remove_end(from_max, i == 0 ? &prepared : nullptr) ? 1 : 0;
    } catch (...) {
        finish_zset_removal(key, set, n, bytes_before);
        throw;
    }
    finish_zset_removal(key, set, n, bytes_before);
}

std::vector<ZPopEntry> Store::zpop(std::string_view key, std::uint64_t count, bool from_max) {
    std::vector<ZPopEntry> popped;
    zpop_with(key, count, from_max, [&](const ZSet& set, std::uint64_t k) {
        popped.reserve(k);
        set.for_position_range(ZSetRangeBounds{0, k, true}, from_max, [&](std::string_view member, double score, std::string_view) {
            popped.push_back(ZPopEntry{std::string(member), score});
        });
    });
    return popped;
}

// ---------------------------------------------------------------- sliding window

bool Store::zwindow(std::string_view key, double score, double cutoff, std::int64_t max_size,
                    std::string_view member, std::uint64_t deadline_ms, std::uint64_t now_ms) {
    // A NaN score could never be added, and the expiry step must not run without the add.
    if (std::isnan(score)) return false;
    ZSet* z = find_zset(key);
    if (z == nullptr) {
        if (max_size < 1) return false;
        zadd(key, score, member);
        expire_at_ms(key, deadline_ms, now_ms, 0);
        return true;
    }
    const std::uint64_t before = zset_value_bytes(*z);
    std::uint64_t trimmed = 0;
    bool added = false;
    // Upkeep, then deletion of an emptied set; false when the key is gone. With `announce` the
    // hook reports what changed (the expiry step reports a completed add itself).
    auto settle = [&](bool announce) {
        z->compact_after_removal_if_needed(trimmed);
        if (z->is_full()) {
            try {
                z->cleanup_member_index_after_removal_if_needed(trimmed);
            } catch (const std::bad_alloc&) {
            }
        }
        keyspace_.note_value_bytes(before, zset_value_bytes(*z));
        if (z->empty()) {
            erase_key(key);
            return false;
        }
        if (announce && (trimmed > 0 || added)) fire_key_changed(key);
        return true;
    };
    try {
        z->remove_by_score_range(-HUGE_VAL, false, cutoff, false, &trimmed);
        if (static_cast<std::int64_t>(z->size()) >= max_size) {
            settle(true);
            return false;
        }
        const ZSetAddResult one = z->add(score, member, ZAddOptions{}, &zset_options);
        added = one.status == ZSetAddResult::kDone && one.changed;
    } catch (...) {
        // A trim that succeeded stays announced even when the add after it failed.
        settle(true);
        throw;
    }
    if (!settle(false)) return true;
    try {
        expire_at_ms(key, deadline_ms, now_ms, 0);
    } catch (...) {
        fire_key_changed(key);  // the add stays, without its new expiry
        throw;
    }
    return true;
}

// ---------------------------------------------------------------- union and intersection

void Store::store_zset_result(std::string_view destination, ZSet&& result) {
    const auto id = id_of(destination);
    if (result.empty()) {
        if (id) erase_id(*id, true);
        return;
    }
    KeyObjectSlot built;
    detail::construct_zset_in(built, std::move(result));
    if (id) {
        // Replacing in place cannot fail, so the old value is only given up together with the
        // new one taking its place.
        ttl_.clear(*id);
        fire_key_changed(destination);
        keyspace_.replace_value(*id, KeyType::zset, built);
        keyspace_.compact_arena_if_needed();
    } else {
        keyspace_.place_value(destination, KeyType::zset, built);
    }
    fire_key_changed(destination);
}

ZSetStoreResult Store::zunionstore(std::string_view destination, std::span<const std::string_view> keys,
                                   std::span<const double> weights, ZSetAggregate aggregate) {
    ZSet work(&zset_options);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double w = weights.empty() ? 1.0 : weights[i];
        const ZSetSource source{find_zset(keys[i]), find_packed_zset(keys[i])};
        if (source.standard == nullptr && source.packed == nullptr) continue;  // read as empty
        bool nan = false;
        source.for_each(*this, [&](std::string_view member, double score) {
            if (nan) return;
            double v = w * score;
            if (const auto old = work.score(member)) v = combine(aggregate, *old, v);
            if (std::isnan(v)) {
                nan = true;
                return;
            }
            work.add(v, member, &zset_options);
        });
        if (nan) return ZSetStoreResult{0, true};
    }
    const std::uint64_t size = work.size();
    store_zset_result(destination, std::move(work));
    return ZSetStoreResult{size, false};
}

ZSetStoreResult Store::zinterstore(std::string_view destination, std::span<const std::string_view> keys,
                                   std::span<const double> weights, ZSetAggregate aggregate) {
    std::vector<ZSetSource> sources;
    sources.reserve(keys.size());
    for (const std::string_view key : keys) {
        const ZSetSource source{find_zset(key), find_packed_zset(key)};
        if (source.standard == nullptr && source.packed == nullptr) {
            // A source that holds no sorted set empties the intersection.
            erase_key(destination);
            return ZSetStoreResult{0, false};
        }
        sources.push_back(source);
    }
    ZSet work(&zset_options);
    if (!sources.empty()) {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < sources.size(); ++i) {
            if (sources[i].size() < sources[smallest].size()) smallest = i;
        }
        bool nan = false;
        sources[smallest].for_each(*this, [&](std::string_view member, double) {
            if (nan) return;
            double d = 0;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const auto s = sources[i].score(member);
                if (!s) return;
                const double g = (weights.empty() ? 1.0 : weights[i]) * *s;
                d = i == 0 ? g : combine(aggregate, d, g);
            }
            if (std::isnan(d)) {
                nan = true;
                return;
            }
            work.add(d, member, &zset_options);
        });
        if (nan) return ZSetStoreResult{0, true};
    }
    const std::uint64_t size = work.size();
    store_zset_result(destination, std::move(work));
    return ZSetStoreResult{size, false};
}

}  // namespace skelda::core
