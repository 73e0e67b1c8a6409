// The packed sorted-set operations of the Store. Each finds the key, runs one PackedZSet operation
// and keeps the keyspace consistent: the running sum of value bytes, the key-changed hook and the
// deletion of a key whose set became empty. New sets (a new key, a union or intersection result,
// a loaded record) are built completely in a local value and moved into the key in one step.

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory_resource.h"
#include "foundation/swiss_table.h"
#include "store/store.h"

namespace skelda::core {
namespace {

constexpr const char* kPackedAddMismatch = "packed_zadd representation mismatch";
constexpr const char* kPackedAddOtherType = "packed_zadd on a key of another type";
constexpr const char* kPackedRemMismatch = "packed_zrem representation mismatch";
constexpr const char* kSnapshotPackedDuplicateKey = "snapshot packed zset key is already present";

// Member text -> accumulated score; texts are canonical in the destination's kind.
using TextScores = SwissTable<std::string, double, StringTableHash, StringTableEqual>;

// Texts the destination kind cannot hold are kept apart from every canonical text by a leading
// NUL, which no canonical text has.
void text_key(PackedZSetKind kind, std::string_view text, std::string& out) {
    // A text the kind accepts is replaced by its canonical form; any other is kept as it came
    // behind the NUL, so a refused abc becomes NUL, a, b, c. assign discards whatever the failed
    // call left in `out`, which lets callers reuse one buffer.
    if (!detail::packed_canonical_member(kind, text, out)) {
        out.assign(1, '\0');
        out.append(text);
    }
}
bool is_foreign_text(std::string_view key) { return !key.empty() && key[0] == '\0'; }

// `old` wins ties under min and max. Sum can turn two valid scores into NaN, as with plus and
// minus infinity, so a NaN check on the inputs does not cover the result.
double combine(ZSetAggregate aggregate, double old, double v) {
    switch (aggregate) {
        case ZSetAggregate::sum: return old + v;
        case ZSetAggregate::min: return v < old ? v : old;
        case ZSetAggregate::max: return v > old ? v : old;
    }
    return v;
}

// Adds x for `key` to the table under the aggregate.
void accumulate(TextScores& table, const std::string& key, double x, ZSetAggregate aggregate) {
    // The first score for a key is stored as it is and later ones are combined with it: 2 then 3
    // gives 5 under sum, 2 under min and 3 under max. Within one source, repeats arise when
    // different texts share a canonical key.
    if (double* old = table.find(std::string_view(key))) {
        *old = combine(aggregate, *old, x);
        return;
    }
    table.try_emplace(key, x);
}

}  // namespace

// ---------------------------------------------------------------- lookups

PackedZSet* Store::find_packed_zset(std::string_view key) {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::packed_zset) return nullptr;
    return packed_zset_in(keyspace_.slot_at(ref->id));
}

const PackedZSet* Store::find_packed_zset(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::packed_zset) return nullptr;
    return packed_zset_in(keyspace_.slot_at(ref->id));
}

std::optional<PackedZSetKind> Store::packed_zset_kind(std::string_view key) const {
    if (const PackedZSet* set = find_packed_zset(key)) return set->kind();
    return std::nullopt;
}

std::uint64_t Store::packed_zcard(std::string_view key) const {
    const PackedZSet* set = find_packed_zset(key);
    return set == nullptr ? 0 : set->size();
}

PackedZSetLookup Store::packed_zscore(std::string_view key, PackedZSetKind kind,
                                      std::string_view member) const {
    PackedZSetLookup r;
    // The member is checked before the key, so a member the kind cannot hold is reported even when
    // no set exists. With a valid member and no set, the default result goes back with just
    // member_valid set.
    if (!PackedZSet::valid_member(kind, member)) return r;
    r.member_valid = true;
    const PackedZSet* set = find_packed_zset(key);
    return set == nullptr ? r : set->score(member);
}

PackedZSetRankLookup Store::packed_zrank(std::string_view key, PackedZSetKind kind, std::string_view member,
                                         bool reverse) const {
    PackedZSetRankLookup r;
    if (!PackedZSet::valid_member(kind, member)) return r;
    r.member_valid = true;
    const PackedZSet* set = find_packed_zset(key);
    return set == nullptr ? r : set->rank(member, reverse);
}

std::uint64_t Store::packed_zcount(std::string_view key, double min, bool min_exclusive, double max,
                                   bool max_exclusive) const {
    const PackedZSet* set = find_packed_zset(key);
    return set == nullptr ? 0 : set->count(min, min_exclusive, max, max_exclusive);
}

std::vector<PackedZSetEntry> Store::packed_zrange_by_rank(std::string_view key, long long start,
                                                          long long stop, bool reverse) const {
    const PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return {};
    return set->range_by_rank(start, stop, reverse);
}

std::vector<PackedZSetEntry> Store::packed_zrange_by_score(std::string_view key, double min,
                                                           bool min_exclusive, double max, bool max_exclusive,
                                                           bool reverse, std::size_t offset,
                                                           std::optional<std::size_t> count) const {
    const PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return {};
    return set->range_by_score(min, min_exclusive, max, max_exclusive, reverse, offset, count);
}

PackedZSetScanResult Store::packed_zscan(std::string_view key, std::size_t cursor, std::size_t count) const {
    const PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return {};
    return set->scan(cursor, count);
}

std::optional<PackedZSetMemoryStats> Store::packed_zset_memory_stats(std::string_view key) const {
    const PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return std::nullopt;
    PackedZSetMemoryStats s;
    s.kind = set->kind();
    s.member_count = set->size();
    s.sorted_entries = set->sorted_entry_count();
    s.unsorted_entries = set->unsorted_size();
    s.leaf_capacity = set->leaf_capacity();
    s.leaf_count = set->leaf_count();
    s.branch_count = set->branch_count();
    s.tree_height = set->tree_height();
    s.merge_exponent = set->merge_exponent();
    s.merge_threshold = set->merge_threshold();
    s.score_rle = set->score_rle_enabled();
    s.compressed_leaf_count = set->compressed_leaf_count();
    s.sorted_score_bytes = set->sorted_score_bytes();
    s.total_allocated_bytes = packed_zset_value_bytes(*set);
    return s;
}

// ---------------------------------------------------------------- placement

void Store::settle_packed_write(std::string_view key, PackedZSet& set, std::uint64_t bytes_before,
                                bool changed) {
    // The bytes are noted before the emptiness test because erase_key can destroy `set`, which
    // callers must not use afterwards. They are noted even when `changed` is false, since memory
    // use can shift without an entry changing.
    keyspace_.note_value_bytes(bytes_before, packed_zset_value_bytes(set));
    if (set.empty()) {
        erase_key(key);  // drops the expiry and calls the hook
    } else if (changed) {
        fire_key_changed(key);
    }
}

void Store::place_packed_zset(std::string_view key, PackedZSet&& set) {
    // The budget is charged before anything is allocated, so a charge that throws leaves nothing
    // to free and `set` still with the caller. No hook is called here: packed_zadd and
    // store_packed_zset_result call it themselves, and loading a snapshot does without.
    detail::charge_active_budget(sizeof(PackedZSet));
    PackedZSet* object = new PackedZSet(std::move(set));
    KeyObjectSlot built{};
    std::memcpy(built.bytes, &object, sizeof object);
    keyspace_.place_value(key, KeyType::packed_zset, built);  // destroys the object when it fails
}

void Store::store_packed_zset_result(std::string_view destination, PackedZSet&& set) {
    const auto id = id_of(destination);
    // An empty result deletes whatever the destination holds, whatever its type, and does nothing
    // if the key is absent.
    if (set.empty()) {
        if (id) erase_id(*id, true);
        return;
    }
    if (!id) {
        place_packed_zset(destination, std::move(set));
        fire_key_changed(destination);
        return;
    }
    // Everything the new value needs is allocated before the old one is given up; the swap of
    // values itself cannot fail.
    detail::charge_active_budget(sizeof(PackedZSet));
    PackedZSet* object = new PackedZSet(std::move(set));
    KeyObjectSlot built{};
    std::memcpy(built.bytes, &object, sizeof object);
    // The old value may be of another type, and its expiry does not carry over to the new one. The
    // hook runs once while the old value is still in place and again after the swap. Compaction
    // waits until after replace_value, the last use of the id.
    ttl_.clear(*id);
    fire_key_changed(destination);
    keyspace_.replace_value(*id, KeyType::packed_zset, built);
    keyspace_.compact_arena_if_needed();
    fire_key_changed(destination);
}

// ---------------------------------------------------------------- writes

PackedZSetAddResult Store::packed_zadd(std::string_view key, PackedZSetKind kind,
                                       std::span<const PackedZSetAddItem> items,
                                       PackedZSetAddOptions options) {
    if (items.empty()) return {};
    const auto id = id_of(key);
    if (id) {
        if (keyspace_.type_at(*id) != KeyType::packed_zset) throw std::logic_error(kPackedAddOtherType);
        PackedZSet& set = *packed_zset_in(keyspace_.slot_at(*id));
        if (set.kind() != kind) throw std::logic_error(kPackedAddMismatch);
        const std::uint64_t before = packed_zset_value_bytes(set);
        PackedZSetAddResult result;
        try {
            result = set.add(items, options);
        } catch (...) {
            // Items applied before the exception stay; say so.
            settle_packed_write(key, set, before, true);
            throw;
        }
        settle_packed_write(key, set, before, result.changed > 0);
        return result;
    }
    // A new set is filled outside the keyspace, so an exception, an invalid item or options that
    // admit nothing leave no empty key behind. `this->` is needed because the parameter `options`
    // hides the store's member of that name.
    PackedZSet local(kind, this->options.packed_zset_merge_exponent, this->options.packed_zset_score_rle);
    const PackedZSetAddResult result = local.add(items, options);
    if (!result.invalid_member && !result.invalid_score && !local.empty()) {
        place_packed_zset(key, std::move(local));
        fire_key_changed(key);
    }
    return result;
}

PackedZSetRemoveResult Store::packed_zrem(std::string_view key, PackedZSetKind kind,
                                          std::span<const std::string_view> members) {
    PackedZSet* set = find_packed_zset(key);
    // Without a set there is nothing to remove, yet the members are still checked, so an invalid
    // one is reported instead of a plain count of 0. A key of another type takes this path too,
    // whereas packed_zadd throws for it.
    if (set == nullptr) {
        if (members.empty()) return {};
        for (const std::string_view m : members) {
            if (!PackedZSet::valid_member(kind, m)) return {0, true};
        }
        return {};
    }
    if (set->kind() != kind) throw std::logic_error(kPackedRemMismatch);
    const std::uint64_t before = packed_zset_value_bytes(*set);
    PackedZSetRemoveResult result;
    try {
        result = set->remove(members);
    } catch (...) {
        // `result` was never assigned, so how much went is unknown: true is passed, and the hook
        // is called even if nothing was removed. If the set did end up empty, the key is erased as
        // usual.
        settle_packed_write(key, *set, before, true);
        throw;
    }
    settle_packed_write(key, *set, before, result.removed > 0);
    return result;
}

std::uint64_t Store::packed_zremrangebyscore(std::string_view key, double min, bool min_exclusive, double max,
                                             bool max_exclusive) {
    PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return 0;
    const std::uint64_t before = packed_zset_value_bytes(*set);
    std::uint64_t n = 0;
    try {
        n = set->remove_by_score(min, min_exclusive, max, max_exclusive);
    } catch (...) {
        settle_packed_write(key, *set, before, true);
        throw;
    }
    settle_packed_write(key, *set, before, n > 0);
    return n;
}

std::uint64_t Store::packed_zremrangebyrank(std::string_view key, long long start, long long stop) {
    PackedZSet* set = find_packed_zset(key);
    if (set == nullptr) return 0;
    const std::uint64_t before = packed_zset_value_bytes(*set);
    std::uint64_t n = 0;
    try {
        n = set->remove_by_rank(start, stop);
    } catch (...) {
        settle_packed_write(key, *set, before, true);
        throw;
    }
    settle_packed_write(key, *set, before, n > 0);
    return n;
}

std::vector<PackedZSetEntry> Store::packed_zpop(std::string_view key, std::size_t count, bool highest) {
    PackedZSet* set = find_packed_zset(key);
    if (set == nullptr || count == 0) return {};
    const std::uint64_t before = packed_zset_value_bytes(*set);
    std::vector<PackedZSetEntry> popped;
    try {
        popped = set->pop(count, highest);
    } catch (...) {
        settle_packed_write(key, *set, before, true);
        throw;
    }
    settle_packed_write(key, *set, before, !popped.empty());
    return popped;
}

// ---------------------------------------------------------------- union and intersection

PackedZSetStoreResult Store::packed_zunionstore(std::string_view destination, PackedZSetKind kind,
                                                std::span<const std::string_view> sources,
                                                std::span<const double> weights, ZSetAggregate aggregate) {
    TextScores table;
    bool nan = false;
    bool foreign = false;
    std::string scratch;
    auto visit = [&](std::string_view text, double score, double weight) {
        if (nan) return;
        // Infinity times a weight of 0 is NaN, which refuses the whole union. Weighting comes
        // before aggregation: scores 3 and 4 with weights 2 and 1 give 6 and 4, so 10 under sum, 4
        // under min and 6 under max.
        const double x = score * weight;
        if (std::isnan(x)) {
            nan = true;
            return;
        }
        // One text the destination's kind cannot hold is enough to refuse the union, but reading
        // goes on: a NaN met later takes precedence, since `foreign` is examined after the last
        // source.
        if (!detail::packed_canonical_member(kind, text, scratch)) {
            foreign = true;
            return;
        }
        accumulate(table, scratch, x, aggregate);
        // Checked again after aggregation, because plus infinity and minus infinity each pass the
        // first test and sum to NaN.
        if (std::isnan(*table.find(std::string_view(scratch)))) nan = true;
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // `weights` is either empty, meaning 1 for each source, or must have at least as many
        // entries as `sources`, as the index is not checked.
        const double weight = weights.empty() ? 1.0 : weights[i];
        const auto id = id_of(sources[i]);
        // Missing keys add nothing to a union, and neither do keys of types other than the two
        // handled below.
        if (!id) continue;
        const KeyType type = keyspace_.type_at(*id);
        if (type == KeyType::zset) {
            for_each_zset_entry(sources[i], [&](std::string_view m, double s) { visit(m, s, weight); });
        } else if (type == KeyType::packed_zset) {
            const std::vector<PackedZSetEntry> entries =
                packed_zset_in(keyspace_.slot_at(*id))->range_by_rank(0, -1, false);
            for (const PackedZSetEntry& e : entries) visit(e.member, e.score, weight);
        }
        if (nan) return {0, true, false};
    }
    if (foreign) return {0, false, true};
    PackedZSet local(kind, options.packed_zset_merge_exponent, options.packed_zset_score_rle);
    {
        std::vector<PackedZSetAddItem> items;
        reserve_memory_vector(items, static_cast<std::size_t>(table.size()));
        for (const auto& [text, score] : table) items.push_back(PackedZSetAddItem{score, text});
        const PackedZSetAddResult added = local.add(items, PackedZSetAddOptions{});
        if (added.invalid_member) return {0, false, true};
        if (added.invalid_score) return {0, true, false};
    }
    // The size is read before `local` is moved from. The sources have been fully read by now, so
    // the destination may be one of them; an empty union deletes it.
    const std::uint64_t count = local.size();
    store_packed_zset_result(destination, std::move(local));
    return {count, false, false};
}

namespace {

// A source of an intersection. A standard source is looked at through the destination's kind:
// its texts are taken as the members they name there, so the result does not depend on which
// source drives.
struct InterSource {
    // Null marks a standard source, whose members are then in `standard` under text_key keys. A
    // non-null pointer refers to a set held by the keyspace, so that source must not be erased or
    // replaced until the intersection is done.
    const PackedZSet* packed = nullptr;
    TextScores standard;
    std::uint64_t size = 0;
};

std::optional<double> inter_score(const InterSource& s, const std::string& key) {
    if (s.packed == nullptr) {
        const double* v = s.standard.find(std::string_view(key));
        return v == nullptr ? std::nullopt : std::optional<double>(*v);
    }
    // A packed source is asked for the plain text, so the NUL is removed first: NUL, a, b, c looks
    // up abc, which that source's own kind may well hold. A standard table is keyed with the NUL
    // in place, so the branch above uses the key whole.
    const std::string_view text =
        is_foreign_text(key) ? std::string_view(key).substr(1) : std::string_view(key);
    const PackedZSetLookup l = s.packed->score(text);
    return l.found ? std::optional<double>(l.score) : std::nullopt;
}

// Adds to `result` every member of the smallest source that all sources hold, with its weighted,
// aggregated score; stops at the first member the destination's kind cannot hold (`foreign`) or
// the first NaN.
void intersect_into(PackedZSet& result, PackedZSetKind kind, const std::vector<InterSource>& list,
                    std::span<const double> weights, ZSetAggregate aggregate, bool& foreign, bool& nan) {
    // Any member of the intersection is also in the smallest source, so walking that one is
    // enough. Sizes 40, 7 and 7 select the second, because a tie keeps the earlier source. The
    // list must not be empty, which the caller ensures.
    std::size_t driver = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i].size < list[driver].size) driver = i;
    }
    auto visit = [&](const std::string& key) {
        if (foreign || nan) return;
        double d = 0;
        // The driver is looked up like the rest and the sources go in their given order, so
        // weights[i] matches its source and the choice of driver does not change the order of the
        // sums.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto s = inter_score(list[i], key);
            if (!s) return;
            const double g = *s * (weights.empty() ? 1.0 : weights[i]);
            if (std::isnan(g)) {
                nan = true;
                return;
            }
            // The first score starts the aggregate; combining it with the initial 0 would make min
            // return 0 for positive scores. Scores 5 and 3 with weights 2 and 1 give 10 and 3, so
            // 13 under sum, 3 under min and 10 under max.
            d = i == 0 ? g : combine(aggregate, d, g);
        }
        // Reached when every source holds the text, so a member the destination's kind cannot hold
        // is refused only if it belongs to the intersection. A union is stricter and refuses it in
        // any source it reads.
        if (is_foreign_text(key)) {
            foreign = true;
            return;
        }
        const PackedZSetAddItem item{d, key};
        const PackedZSetAddResult r = result.add(std::span<const PackedZSetAddItem>(&item, 1), {});
        if (r.invalid_member) foreign = true;
        if (r.invalid_score) nan = true;
    };
    const InterSource& drive = list[driver];
    if (drive.packed == nullptr) {
        for (const auto& [key, score] : drive.standard) visit(key);
    } else {
        const std::vector<PackedZSetEntry> entries = drive.packed->range_by_rank(0, -1, false);
        std::string key;
        for (const PackedZSetEntry& e : entries) {
            text_key(kind, e.member, key);
            visit(key);
        }
    }
}

}  // namespace

PackedZSetStoreResult Store::packed_zinterstore(std::string_view destination, PackedZSetKind kind,
                                                std::span<const std::string_view> sources,
                                                std::span<const double> weights, ZSetAggregate aggregate) {
    std::vector<InterSource> list;
    reserve_memory_vector(list, sources.size());
    std::string scratch;
    for (const std::string_view key : sources) {
        const auto id = id_of(key);
        // KeyType::string merely fills the variable for a missing key, which the next test catches
        // through !id. A missing or unsuitable source makes the intersection empty, so the
        // destination is deleted at once, without reading the remaining sources.
        const KeyType type = id ? keyspace_.type_at(*id) : KeyType::string;
        if (!id || (type != KeyType::zset && type != KeyType::packed_zset)) {
            erase_key(destination);
            return {0, false, false};
        }
        list.emplace_back();
        InterSource& source = list.back();
        if (type == KeyType::packed_zset) {
            source.packed = packed_zset_in(keyspace_.slot_at(*id));
            source.size = source.packed->size();
        } else {
            for_each_zset_entry(key, [&](std::string_view m, double s) {
                text_key(kind, m, scratch);
                // Scores go in unweighted, and intersect_into applies the weight later. Two texts
                // that share a canonical key become one entry, so `size` counts keys rather than
                // the source's members.
                accumulate(source.standard, scratch, s, aggregate);
            });
            source.size = source.standard.size();
        }
    }
    PackedZSet local(kind, options.packed_zset_merge_exponent, options.packed_zset_score_rle);
    bool foreign = false;
    bool nan = false;
    // With no sources `local` stays empty and the store step deletes the destination. A foreign
    // member or a NaN returns before that step and leaves the destination as it was.
    if (!list.empty()) intersect_into(local, kind, list, weights, aggregate, foreign, nan);
    if (foreign) return {0, false, true};
    if (nan) return {0, true, false};
    const std::uint64_t count = local.size();
    store_packed_zset_result(destination, std::move(local));
    return {count, false, false};
}

// ---------------------------------------------------------------- snapshot: kSectionPackedZSet records

void Store::save_packed_zset_payload(std::uint64_t id, snapshot::Writer& writer) const {
    if (keyspace_.type_at(id) != KeyType::packed_zset)
        throw std::logic_error("save_packed_zset_payload: not a packed key");
    packed_zset_in(keyspace_.slot_at(id))->save_payload(writer, keyspace_.key_at(id));
}

void Store::load_packed_zset_payload(std::string_view payload, std::uint64_t& keys_loaded,
                                     std::uint64_t& members_loaded) {
    snapshot::Reader reader(payload);
    {
        // The key is read through a copy of the reader, since load_payload has to see the payload
        // from its beginning. The duplicate check thus comes before the set is built.
        snapshot::Reader peek = reader;
        if (id_of(peek.str())) throw snapshot::snapshot_error(kSnapshotPackedDuplicateKey);
    }
    PackedZSet::Loaded loaded =
        PackedZSet::load_payload(reader, options.packed_zset_merge_exponent, options.packed_zset_score_rle);
    // The count is taken before the set is moved away, and both totals grow after placement, so a
    // record that throws is not counted.
    const std::uint64_t members = loaded.set.size();
    place_packed_zset(loaded.key, std::move(loaded.set));
    members_loaded += members;
    ++keys_loaded;
}

}  // namespace skelda::core
