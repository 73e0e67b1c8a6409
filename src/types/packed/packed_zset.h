#pragma once
// PackedZSet: the value of a packed sorted-set key. A kind byte and one of twelve representations
// (member key type x score type x plain / run-length scores), fixed for the set's life; every
// operation visits the representation. Members leave the set as canonical text.
//
// Invariants: `kind` names the representation's key and score types; the representation keeps its
// own invariants (PackedZSetIndex). check_invariants checks both.
//
// Memory and failure: as PackedZSetIndex. Reads charge their result vectors to the memory budget
// and leave the set unchanged when refused. pop and the removals by range read and format their
// range first, so a refusal of those charges removes nothing; once removing starts, run-length
// token room for the whole batch is already reserved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/codec/snapshot_codec.h"
#include "types/packed/packed_zset_index.h"
#include "types/packed/packed_zset_types.h"

namespace skelda::core {

class PackedZSet {
public:
    using Representation =
        std::variant<detail::PackedZSetIndex<detail::PackedIntegerTraits<int>, float, false>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<int>, double, false>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<long>, float, false>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<long>, double, false>,
                     detail::PackedZSetIndex<detail::PackedUuidTraits, float, false>,
                     detail::PackedZSetIndex<detail::PackedUuidTraits, double, false>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<int>, float, true>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<int>, double, true>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<long>, float, true>,
                     detail::PackedZSetIndex<detail::PackedIntegerTraits<long>, double, true>,
                     detail::PackedZSetIndex<detail::PackedUuidTraits, float, true>,
                     detail::PackedZSetIndex<detail::PackedUuidTraits, double, true>>;

    // Throws std::invalid_argument "packed zset merge exponent must be between 0 and 1" unless
    // 0 <= merge_exponent <= 1, and std::invalid_argument for a kind outside 1..6.
    PackedZSet(PackedZSetKind kind, double merge_exponent, bool score_rle);
    PackedZSet(PackedZSet&&) noexcept = default;
    PackedZSet& operator=(PackedZSet&&) noexcept = default;
    PackedZSet(const PackedZSet&) = delete;
    PackedZSet& operator=(const PackedZSet&) = delete;

    PackedZSetKind kind() const noexcept { return kind_; }
    const Representation& representation() const noexcept { return representation_; }
    Representation& representation() noexcept { return representation_; }

    static bool valid_member(PackedZSetKind kind, std::string_view text) noexcept {
        return detail::packed_valid_member(kind, text);
    }

    // ---- writes ----
    PackedZSetAddResult add(std::span<const PackedZSetAddItem> items, PackedZSetAddOptions options);
    PackedZSetRemoveResult remove(std::span<const std::string_view> members);
    std::uint64_t remove_by_rank(long long start, long long stop);
    std::uint64_t remove_by_score(double min, bool min_exclusive, double max, bool max_exclusive);
    // Builds the reply entries first and then removes them, so a refused reply removes nothing.
    std::vector<PackedZSetEntry> pop(std::size_t count, bool highest);
    // The same pop with no copy of the entries: write(k, visit) is called once, before anything is
    // removed, with the number of entries k >= 1 the pop takes; visit(f) calls f(member text,
    // score) for them in pop order (each text lives for its call only). When write throws,
    // nothing is removed. Returns k, 0 (and no call) when count is 0 or the set is empty.
    template <class Write>
    std::uint64_t pop_with(std::size_t count, bool highest, Write&& write) {
        return std::visit(
            [&](auto& index) -> std::uint64_t {
                using Index = std::decay_t<decltype(index)>;
                if (count == 0 || index.size() == 0) return 0;
                const std::uint64_t k = std::min<std::uint64_t>(count, index.size());
                const auto entries =
                    index.tree_view().range_by_rank(0, static_cast<std::int64_t>(k) - 1, highest);
                write(k, [&](auto&& f) {
                    char text[detail::kPackedTextCapacity];
                    for (const auto& e : entries)
                        f(Index::Traits::text_in(e.key, text), static_cast<double>(e.score));
                });
                index.remove_entries(entries);
                return k;
            },
            representation_);
    }
    void force_merge();
    // Repacks the tree into full leaves and trims the member table to its load ceiling; keeps
    // whatever part the memory budget refuses as it was.
    void shrink_to_fit() noexcept;

    // ---- reads ----
    PackedZSetLookup score(std::string_view member) const;
    PackedZSetRankLookup rank(std::string_view member, bool reverse) const;
    std::uint64_t count(double min, bool min_exclusive, double max, bool max_exclusive) const;
    std::vector<PackedZSetEntry> range_by_rank(long long start, long long stop, bool reverse) const;
    std::vector<PackedZSetEntry> range_by_score(double min, bool min_exclusive, double max,
                                                bool max_exclusive, bool reverse, std::size_t offset,
                                                std::optional<std::size_t> count) const;
    PackedZSetScanResult scan(std::size_t cursor, std::size_t count) const;

    // ---- statistics ----
    std::uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    std::uint64_t unsorted_size() const noexcept;
    std::uint64_t sorted_entry_count() const noexcept;
    std::uint64_t merge_threshold() const noexcept;
    double merge_exponent() const noexcept;
    std::uint64_t leaf_capacity() const noexcept;
    std::uint64_t leaf_count() const noexcept;
    std::uint64_t branch_count() const noexcept;
    std::uint64_t tree_height() const noexcept;
    bool score_rle_enabled() const noexcept { return representation_.index() >= 6; }
    std::uint64_t compressed_leaf_count() const noexcept;
    std::uint64_t sorted_score_bytes() const noexcept;
    // Bytes the set holds outside its own object.
    std::uint64_t allocated_bytes() const noexcept;

    // ---- snapshot payload (one section-9 record: key, kind, count, (score, text) ascending) ----
    void save_payload(snapshot::Writer& writer, std::string_view key) const;
    struct Loaded;
    // Reads one payload and builds its set with the given settings; throws snapshot::snapshot_error
    // for a damaged record, MaxMemoryExceeded when the set does not fit.
    static Loaded load_payload(snapshot::Reader& reader, double merge_exponent, bool score_rle);

    void check_invariants() const;

private:
    PackedZSetKind kind_;
    Representation representation_;
};

struct PackedZSet::Loaded {
    std::string_view key;  // a view into the record
    PackedZSet set;
};

// snapshot::snapshot_error texts of PackedZSet::load_payload.
inline constexpr const char* kSnapshotPackedKindInvalid = "snapshot packed zset kind is invalid";
inline constexpr const char* kSnapshotPackedTooLarge = "snapshot packed zset is too large";
inline constexpr const char* kSnapshotPackedDataInvalid = "snapshot packed zset canonical data is invalid";
inline constexpr const char* kPackedBadKindText = "packed zset kind is invalid";

}  // namespace skelda::core
