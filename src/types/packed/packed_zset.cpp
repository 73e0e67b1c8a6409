/*
 * Puts one runtime-selected sorted set in front of twelve compile-time index types. The
 * constructor picks the variant alternative from the member kind and the score encoding, and
 * operations reach it through std::visit with generic lambdas. Member text is parsed into keys by
 * the index's traits on the way in, and entries are formatted back into text on the way out.
 * Removals by rank or score first query the tree view and then pass the result to the index.
 * Snapshots store the plain entries, and loading rebuilds the set through the ordinary add path.
 */
#include "types/packed/packed_zset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/memory_resource.h"

namespace skelda::core {
namespace {

using Representation = PackedZSet::Representation;

// Maps a runtime index to a compile-time variant alternative through a table holding one
// construction function per I. The table is indexed without a bounds check, so `index` must be
// smaller than the length of the sequence.
template <std::size_t... I>
Representation make_representation(std::size_t index, double k, std::index_sequence<I...>) {
    using Maker = Representation (*)(double);
    // The unary plus turns each captureless lambda into a plain function pointer, which gives all
    // the elements one type.
    static constexpr Maker kMakers[] = {
        +[](double exponent) { return Representation(std::in_place_index<I>, exponent); }...};
    return kMakers[index](k);
}

// The first six alternatives use plain scores and the next six use score runs, both in kind order:
// kind 3 gives index 2, or 8 with `score_rle`. The order of the variant's alternatives must keep
// to this arithmetic.
std::size_t representation_index(PackedZSetKind kind, bool score_rle) {
    if (!detail::is_packed_kind(kind)) throw std::invalid_argument(kPackedBadKindText);
    return static_cast<std::size_t>(kind) - 1 + (score_rle ? 6 : 0);
}

// The range test is written in the positive and then negated so that NaN, which fails every
// comparison, is refused too.
double checked_exponent(double k) {
    if (!(k >= 0.0 && k <= 1.0)) throw std::invalid_argument(detail::kPackedBadMergeExponentText);
    return k;
}

// Smallest entry of a record: 8-byte score, 4-byte text length.
constexpr std::size_t kMinPayloadEntryBytes = 12;

}  // namespace

// Kind and exponent are both checked while the arguments of make_representation are evaluated, so
// a bad value throws before an index is built. The sequence length 12 must cover the highest value
// representation_index can return, which is 11.
PackedZSet::PackedZSet(PackedZSetKind kind, double merge_exponent, bool score_rle)
    : kind_(kind),
      representation_(make_representation(representation_index(kind, score_rle),
                                          checked_exponent(merge_exponent), std::make_index_sequence<12>{})) {
}

// ---------------------------------------------------------------- writes

PackedZSetAddResult PackedZSet::add(std::span<const PackedZSetAddItem> items, PackedZSetAddOptions options) {
    return std::visit([&](auto& index) { return index.add(items, options); }, representation_);
}

// A request with an invalid member removes nothing: every text is parsed before the first removal,
// and one failure returns a count of 0 with the invalid flag set.
PackedZSetRemoveResult PackedZSet::remove(std::span<const std::string_view> members) {
    return std::visit(
        [&](auto& index) -> PackedZSetRemoveResult {
            using Index = std::decay_t<decltype(index)>;
            using Key = typename Index::Key;
            using Entry = typename Index::Entry;
            // A single member needs neither the key vector nor the reservation that the general
            // path sets up.
            if (members.size() == 1) {
                const auto key = Index::Traits::parse(members[0]);
                if (!key) return {0, true};
                return {index.remove_one(*key), false};
            }
            std::vector<Key> keys;
            reserve_memory_vector(keys, members.size());
            for (const std::string_view text : members) {
                const auto key = Index::Traits::parse(text);
                if (!key) return {0, true};
                keys.push_back(*key);
            }
            std::vector<Entry> present;
            // Only the score-run indexes get a list of the entries about to go; for the others
            // `present` stays empty. Keys without a score in the set are left out of the list but
            // still go through remove_one below.
            if constexpr (Index::kScoreRle) {
                reserve_memory_vector(present, keys.size());
                for (const Key& key : keys) {
                    if (const auto s = index.find_score(key)) present.push_back(Entry{*s, key});
                }
            }
            // Constructed before the loop, so if it throws, no member has been removed yet. It
            // must stay a named local: a temporary would be destroyed before the loop it is meant
            // to span.
            const typename Index::RemovalReservation reservation(index, present);
            std::uint64_t removed = 0;
            for (const Key& key : keys) removed += index.remove_one(key);
            return {removed, false};
        },
        representation_);
}

std::uint64_t PackedZSet::remove_by_rank(long long start, long long stop) {
    return std::visit(
        [&](auto& index) -> std::uint64_t {
            // Ranks are resolved for the whole range before anything is removed, because each
            // removal shifts the ranks of the entries after it.
            const auto entries = index.tree_view().range_by_rank(start, stop, false);
            return index.remove_entries(entries);
        },
        representation_);
}

std::uint64_t PackedZSet::remove_by_score(double min, bool min_exclusive, double max, bool max_exclusive) {
    return std::visit(
        [&](auto& index) -> std::uint64_t {
            // The trailing arguments ask for ascending order, no offset and no limit, so the whole
            // score range is removed.
            const auto entries = index.tree_view().range_by_score(min, min_exclusive, max, max_exclusive,
                                                                  false, 0, std::nullopt);
            return index.remove_entries(entries);
        },
        representation_);
}

// The callback first reserves room for the k entries and only then calls `visit`, so a refused
// reservation throws before any entry is visited. Each member arrives as a view and is copied into
// a string that the reply owns.
std::vector<PackedZSetEntry> PackedZSet::pop(std::size_t count, bool highest) {
    std::vector<PackedZSetEntry> out;
    pop_with(count, highest, [&](std::uint64_t k, const auto& visit) {
        reserve_memory_vector(out, k);  // charged, like every reply the set builds
        visit([&](std::string_view member, double score) { out.push_back(PackedZSetEntry{std::string(member), score}); });
    });
    return out;
}

void PackedZSet::force_merge() {
    std::visit([](auto& index) { index.force_merge(); }, representation_);
}

void PackedZSet::shrink_to_fit() noexcept {
    std::visit([](auto& index) { index.shrink_to_fit(); }, representation_);
}

// ---------------------------------------------------------------- reads

PackedZSetLookup PackedZSet::score(std::string_view member) const {
    return std::visit([&](const auto& index) { return index.score(member); }, representation_);
}

PackedZSetRankLookup PackedZSet::rank(std::string_view member, bool reverse) const {
    return std::visit([&](const auto& index) { return index.rank(member, reverse); }, representation_);
}

// The result is the size of the range the tree view returns, queried with no offset or limit so
// that every match is counted.
std::uint64_t PackedZSet::count(double min, bool min_exclusive, double max, bool max_exclusive) const {
    return std::visit(
        [&](const auto& index) -> std::uint64_t {
            return index.tree_view()
                .range_by_score(min, min_exclusive, max, max_exclusive, false, 0, std::nullopt)
                .size();
        },
        representation_);
}

std::vector<PackedZSetEntry> PackedZSet::range_by_rank(long long start, long long stop, bool reverse) const {
    return std::visit(
        [&](const auto& index) {
            using Index = std::decay_t<decltype(index)>;
            return Index::format_entries(index.tree_view().range_by_rank(start, stop, reverse));
        },
        representation_);
}

std::vector<PackedZSetEntry> PackedZSet::range_by_score(double min, bool min_exclusive, double max,
                                                        bool max_exclusive, bool reverse, std::size_t offset,
                                                        std::optional<std::size_t> count) const {
    // An absent count must stay absent, meaning no limit; it is not the same as a count of 0.
    std::optional<std::uint64_t> limit;
    if (count) limit = *count;
    return std::visit(
        [&](const auto& index) {
            using Index = std::decay_t<decltype(index)>;
            return Index::format_entries(index.tree_view().range_by_score(
                min, min_exclusive, max, max_exclusive, reverse, offset, limit));
        },
        representation_);
}

// One step of the walk in hash order (PackedZSetIndex::scan_step); the entries of a step come
// leaf by leaf, each leaf's in (score, member) order.
PackedZSetScanResult PackedZSet::scan(std::size_t cursor, std::size_t count) const {
    return std::visit(
        [&](const auto& index) {
            using Index = std::decay_t<decltype(index)>;
            // scan_step both fills `entries` and returns the next cursor, so it has to run before
            // the entries are formatted.
            std::vector<typename Index::Entry> entries;
            PackedZSetScanResult result;
            result.cursor = index.scan_step(cursor, count, entries);
            result.entries = Index::format_entries(entries);
            return result;
        },
        representation_);
}

// ---------------------------------------------------------------- statistics

std::uint64_t PackedZSet::size() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.size(); }, representation_);
}
// Pending entries can be tombstones or new scores for members already in the base, so this figure
// and sorted_entry_count() need not add up to size().
std::uint64_t PackedZSet::unsorted_size() const noexcept {
    return std::visit(
        [](const auto& index) -> std::uint64_t { return index.tree_view().pending_entry_count(); },
        representation_);
}
std::uint64_t PackedZSet::sorted_entry_count() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.tree_view().base_entry_count(); },
                      representation_);
}
std::uint64_t PackedZSet::merge_threshold() const noexcept {
    return std::visit(
        [](const auto& index) -> std::uint64_t { return index.tree_view().compaction_threshold(); },
        representation_);
}
double PackedZSet::merge_exponent() const noexcept {
    return std::visit([](const auto& index) -> double { return index.merge_exponent(); }, representation_);
}
// The capacity is a constant of the index type; the visit serves only to find out which type is
// active.
std::uint64_t PackedZSet::leaf_capacity() const noexcept {
    return std::visit(
        [](const auto& index) -> std::uint64_t { return std::decay_t<decltype(index)>::kLeafCapacity; },
        representation_);
}
std::uint64_t PackedZSet::leaf_count() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.tree_view().leaves_in_use(); },
                      representation_);
}
std::uint64_t PackedZSet::branch_count() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.tree_view().branches_in_use(); },
                      representation_);
}
std::uint64_t PackedZSet::tree_height() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.tree_height(); },
                      representation_);
}
std::uint64_t PackedZSet::compressed_leaf_count() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.compressed_leaf_count(); },
                      representation_);
}
std::uint64_t PackedZSet::sorted_score_bytes() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.sorted_score_bytes(); },
                      representation_);
}
std::uint64_t PackedZSet::allocated_bytes() const noexcept {
    return std::visit([](const auto& index) -> std::uint64_t { return index.allocated_bytes(); },
                      representation_);
}

// The remainder by 6 drops the score encoding, so kind 3 matches both alternative 2 and
// alternative 8. Once the kind agrees, the active index checks its own structure.
void PackedZSet::check_invariants() const {
    const std::size_t expected = static_cast<std::size_t>(kind_) - 1;
    if (!detail::is_packed_kind(kind_) || representation_.index() % 6 != expected) {
        throw std::logic_error("PackedZSet: kind differs from the representation");
    }
    std::visit([](const auto& index) { index.check_invariants(); }, representation_);
}

// ---------------------------------------------------------------- snapshot payload

void PackedZSet::save_payload(snapshot::Writer& writer, std::string_view key) const {
    // The field order here (key, kind byte, entry count, then score and member for each entry)
    // must match the reads in load_payload. The merge exponent and the score encoding are not
    // written; the loader receives them as arguments.
    writer.str(key);
    writer.u8(static_cast<std::uint8_t>(kind_));
    writer.u64(size());
    // Inclusive infinite bounds select every entry, infinite scores included. The number of
    // entries must equal the size() written above, since the loader reads exactly that many.
    const std::vector<PackedZSetEntry> entries =
        range_by_score(-HUGE_VAL, false, HUGE_VAL, false, false, 0, std::nullopt);
    for (const PackedZSetEntry& e : entries) {
        writer.f64(e.score);
        writer.str(e.member);
    }
}

PackedZSet::Loaded PackedZSet::load_payload(snapshot::Reader& reader, double merge_exponent, bool score_rle) {
    const std::string_view key = reader.str();
    const std::uint8_t kind = reader.u8();
    // The raw byte is checked before it is cast to the enum and used to select a representation.
    if (kind < 1 || kind > 6) throw snapshot::snapshot_error(kSnapshotPackedKindInvalid);
    const std::uint64_t n = reader.u64();
    if (n >= (std::uint64_t{1} << 32)) throw snapshot::snapshot_error(kSnapshotPackedTooLarge);
    // Every entry takes at least its score and its length field: a count the record cannot hold is
    // refused before anything is reserved for it.
    if (n > reader.remaining() / kMinPayloadEntryBytes) snapshot::throw_truncated();
    // A key exists only while its set has members.
    if (n == 0) throw snapshot::snapshot_error(kSnapshotPackedDataInvalid);
    // All the items are gathered first so that the set is filled by one add call. The set is a
    // local until the final return, so a throw on the way leaves no partly loaded set behind.
    std::vector<PackedZSetAddItem> items;
    reserve_memory_vector(items, static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const double score = reader.f64();
        const std::string_view text = reader.str();
        items.push_back(PackedZSetAddItem{score, text});
    }
    PackedZSet set(static_cast<PackedZSetKind>(kind), merge_exponent, score_rle);
    const PackedZSetAddResult added = set.add(items, PackedZSetAddOptions{});
    // The size comparison catches duplicates that add would merge: in an integer set the texts 7
    // and 007 name one member, so a record with n = 2 would end with size 1 and is refused.
    if (added.invalid_member || added.invalid_score || set.size() != n) {
        throw snapshot::snapshot_error(kSnapshotPackedDataInvalid);
    }
    // The entries arrive in ascending order, so every split left a half-full leaf behind.
    set.shrink_to_fit();
    return Loaded{key, std::move(set)};
}

}  // namespace skelda::core
