#pragma once

// LinearHashIndex<Storage, Meta>: the real-time member index. Like MemberIndex it maps member
// bytes (read back through `Storage::view(id)`) to the id an owner stores them under, but it
// never rehashes the whole table: incremental linear hashing grows or shrinks it by one
// primary bucket at a time, and the entries of that bucket move over later operations, at most
// one 16-slot bucket per operation. Every bucket comes from a LinearHashArena, so no operation
// allocates.
//
//   address(h32) = h32 & high_mask, or h32 & low_mask when that is >= address_bound
//
//   primary 0 (inline) -> overflow -> overflow ...     each bucket: 16 stored h32 + a record
//   primary 1 .. 252   : segments of 4, 8, ..., 128 buckets (arena runs of order 2..7)
//   primary 253 ..     : 64-bucket extents; extents 4 and up listed in arena directories
//
// While a split runs, bucket t = level_size + split_next is addressable and the entries of
// source s = split_next whose address is t move over, one source bucket per step; a lookup
// that misses in t also looks in s. While a merge runs, every entry of merge_source moves to
// merge_target and a lookup that misses in the target also looks in the source.
//
// Invariants (check_invariants checks exactly these):
//   (1) at most one of splitting and merging is set; primary_count == level_size + split_next
//       when idle and level_size + split_next + 1 while a split or merge runs;
//       low_mask == level_size - 1, high_mask == 2 * level_size - 1, address_bound as above.
//   (2) every bucket's count is the popcount of its occupancy; entries is their sum.
//   (3) chains are well linked: next/prev agree, every bucket holds its chain's home, and no
//       overflow bucket is empty unless it is the split or merge cursor.
//   (4) every entry's stored hash is the h32 of its member, it lies in the chain of its
//       address (or, during a split or merge, in the partner chain) and a lookup of its bytes
//       finds exactly it.
//   (5) held_buckets == the primary runs held + overflow_buckets; overflow_buckets counts the
//       overflow buckets in the chains.
//
// Failure: exhaustion of the arena throws std::length_error with the arena's messages. A
// failed insertion stores nothing. A split or merge step that cannot get an overflow bucket
// throws after its operation's own change, leaving the entry it was moving in its source and
// the cursor in place, so every entry stays findable and the next step continues there.

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/index_meta.h"
#include "foundation/linear_hash_arena.h"
#include "foundation/member_index.h"
#include "foundation/simd.h"

namespace skelda::core {

inline constexpr const char* kLinearHashBucketSpaceExhausted = "linear hash primary bucket space exhausted";

namespace detail {
// XXH3-64 of the SIMD table, folded to 32 bits.
inline std::uint32_t linear_hash32(std::string_view bytes) noexcept {
    return fold_hash32(simd::hash_bytes(bytes.data(), bytes.size()));
}
[[noreturn]] void throw_linear_hash(const char* message);
}  // namespace detail

template <class Storage, class Meta>
class LinearHashIndex {
public:
    using Arena = LinearHashArena<Meta>;
    using Record = LinearHashBucketRecord<Meta>;

    static constexpr std::uint64_t kNoLocation = ~std::uint64_t{0};
    static constexpr std::uint64_t kPrimaryBit = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kOverflowBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kSplitThreshold = 13;  // entries per bucket before a split
    static constexpr std::uint64_t kMergeThreshold = 6;   // entries per bucket below which a merge starts
    static constexpr std::uint64_t kTieredPrimaryExtentBuckets[6] = {4, 8, 16, 32, 64, 128};
    static constexpr std::uint64_t kFirstExtentBucket = 253;
    static constexpr std::uint64_t kExtentBuckets = 64;
    static constexpr std::uint64_t kInlineExtents = 4;
    static constexpr std::uint64_t kMaxPrimaryBucket = 0xFFFFFFFE;

    const Storage* storage = nullptr;
    Arena* arena = nullptr;
    std::shared_ptr<Arena> arena_owner;
    std::uint32_t bucket0_hashes[16] = {};
    Record bucket0{};
    std::uint32_t segment_handles[6] = {kNoBucket, kNoBucket, kNoBucket, kNoBucket, kNoBucket, kNoBucket};
    std::uint32_t extent_handles[4] = {kNoBucket, kNoBucket, kNoBucket, kNoBucket};
    std::uint32_t directory_table_id = kNoBucket;
    std::uint32_t* directory_table = nullptr;
    std::uint64_t directories = 0;
    std::uint64_t primary_count = 0;
    std::uint64_t extents = 0;
    std::uint64_t overflow_buckets = 0;
    std::uint64_t held_buckets = 0;
    std::uint64_t entries = 0;
    std::uint64_t level_size = 0;
    std::uint64_t split_next = 0;
    std::uint64_t low_mask = 0;
    std::uint64_t high_mask = 0;
    std::uint64_t address_bound = 0;
    bool splitting = false;
    std::uint32_t split_cursor = kNoBucket;
    bool merging = false;
    std::uint32_t merge_cursor = kNoBucket;
    std::uint32_t merge_source = kNoBucket;
    std::uint32_t merge_target = kNoBucket;

    LinearHashIndex(const Storage* owner, std::shared_ptr<Arena> pool)
        : storage(owner), arena(pool.get()), arena_owner(std::move(pool)) {}
    LinearHashIndex(const LinearHashIndex&) = delete;
    LinearHashIndex& operator=(const LinearHashIndex&) = delete;
    // Returns every bucket to the arena.
    ~LinearHashIndex() { clear(); }

    // ---- locations -------------------------------------------------------------------------

    Meta* meta_at(std::uint64_t location) noexcept { return &ref_of(location).record->metas[location & 15]; }
    const Meta* meta_at(std::uint64_t location) const noexcept {
        return &ref_of(location).record->metas[location & 15];
    }

    std::uint64_t address(std::uint32_t h32) const noexcept {
        std::uint64_t b = h32 & high_mask;
        if (b >= address_bound) b = h32 & low_mask;
        return b;
    }

    // ---- lookup ----------------------------------------------------------------------------

    [[nodiscard]] std::uint64_t find_location(std::string_view bytes) const noexcept {
        if (primary_count == 0) return kNoLocation;
        return find_location_with_hash(bytes, detail::linear_hash32(bytes), nullptr);
    }

    // kNoLocation when absent. When free_out points to kNoLocation it receives the first free
    // slot seen in the home chain (left as it is when the chain is full).
    [[nodiscard]] std::uint64_t find_location_with_hash(std::string_view bytes, std::uint32_t h32,
                                                        std::uint64_t* free_out) const noexcept {
        if (primary_count == 0) return kNoLocation;
        const std::uint64_t b = address(h32);
        std::uint64_t found = find_in_chain(b, bytes, h32, free_out);
        if (found != kNoLocation) return found;
        if (splitting && b == level_size + split_next) return find_in_chain(split_next, bytes, h32, nullptr);
        if (merging && b == merge_target) return find_in_chain(merge_source, bytes, h32, nullptr);
        return kNoLocation;
    }

    std::uint64_t find_in_chain(std::uint64_t b, std::string_view bytes, std::uint32_t h32,
                                std::uint64_t* free_out) const noexcept {
        const auto& simd = simd::detail::dispatch();
        BucketRef ref = primary_ref(b);
        bool want_free = free_out != nullptr && *free_out == kNoLocation;
        for (;;) {
            const Record* rec = ref.record;
            if (rec->next != kNoBucket) {
                __builtin_prefetch(arena->bucket_hashes(rec->next));
                __builtin_prefetch(arena->bucket_record(rec->next));
            }
            for (std::uint32_t m = simd.match_hash_group_16(ref.hashes, h32) & rec->occupancy; m != 0;
                 m &= m - 1) {
                const unsigned slot = static_cast<unsigned>(std::countr_zero(m));
                const auto stored = storage->view(rec->metas[slot].value());
                if (stored.size() == bytes.size() &&
                    simd.bytes_equal_n(stored.data(), bytes.data(), bytes.size())) {
                    return ref.location | slot;
                }
            }
            if (want_free && rec->occupancy != 0xFFFF) {
                *free_out = ref.location | static_cast<unsigned>(std::countr_one(rec->occupancy));
                want_free = false;
            }
            if (rec->next == kNoBucket) return kNoLocation;
            ref = overflow_ref(rec->next);
        }
    }

    // ---- insertion -------------------------------------------------------------------------

    // Puts an index with no bucket into its initial one-bucket state.
    void init_first_bucket() noexcept {
        if (primary_count != 0) return;
        init_record(bucket0, 0);
        primary_count = 1;
        level_size = 1;
        split_next = 0;
        low_mask = 0;
        high_mask = 1;
        address_bound = 1;
    }

    // A free slot in the chain of primary b, linking a new overflow bucket when the chain is
    // full (kRtArenaOverflowExhausted when the arena has none).
    std::uint64_t prepare_insert_location(std::uint64_t b) {
        BucketRef ref = primary_ref(b);
        for (;;) {
            if (ref.record->occupancy != 0xFFFF) {
                return ref.location | static_cast<unsigned>(std::countr_one(ref.record->occupancy));
            }
            if (ref.record->next == kNoBucket) break;
            ref = overflow_ref(ref.record->next);
        }
        const std::uint32_t p = arena->alloc_run(0);
        if (p == kNoBucket) detail::throw_linear_hash(kRtArenaOverflowExhausted);
        Record* fresh = arena->bucket_record(p);
        init_record(*fresh, static_cast<std::uint32_t>(b));
        fresh->prev =
            (ref.location & kOverflowBit) ? static_cast<std::uint32_t>(ref.location >> 4) : kNoBucket;
        ref.record->next = p;
        ++overflow_buckets;
        ++held_buckets;
        return (std::uint64_t{p} << 4) | kOverflowBit;
    }

    // Fills a prepared slot; returns the bucket's new count. The caller adds 1 to entries.
    std::uint32_t commit_insert(std::uint64_t location, std::uint32_t h32, const Meta& meta) noexcept {
        BucketRef ref = ref_of(location);
        const unsigned slot = location & 15;
        ref.record->metas[slot] = meta;
        ref.hashes[slot] = h32;
        ref.record->occupancy = static_cast<std::uint16_t>(ref.record->occupancy | (1u << slot));
        return ++ref.record->count;
    }

    // On a hit calls on_found(meta&) and returns false; on a miss takes a slot, stores the meta
    // on_insert() returns, counts it, runs one maintenance step when asked and returns true.
    template <class OnFound, class OnInsert>
    bool find_or_emplace(std::string_view bytes, OnFound&& on_found, OnInsert&& on_insert,
                         bool run_maintenance) {
        const std::uint32_t h32 = detail::linear_hash32(bytes);
        init_first_bucket();
        std::uint64_t free_slot = kNoLocation;
        const std::uint64_t found = find_location_with_hash(bytes, h32, &free_slot);
        if (found != kNoLocation) {
            on_found(*meta_at(found));
            return false;
        }
        const std::uint64_t location =
            free_slot != kNoLocation ? free_slot : prepare_insert_location(address(h32));
        Meta meta;
        try {
            meta = on_insert();
        } catch (...) {
            // A bucket linked for this insertion goes back; nothing was stored.
            if (location & kOverflowBit) unlink_empty_overflow(static_cast<std::uint32_t>(location >> 4));
            throw;
        }
        commit_insert(location, h32, meta);
        ++entries;
        if (run_maintenance) maintenance_step();
        return true;
    }

    // Inserts a member known to be absent (tests, bulk builders); runs one maintenance step.
    std::uint64_t insert_absent(std::string_view bytes, const Meta& meta) {
        const std::uint32_t h32 = detail::linear_hash32(bytes);
        init_first_bucket();
        std::uint64_t free_slot = kNoLocation;
        find_in_chain(address(h32), bytes, h32, &free_slot);
        const std::uint64_t location =
            free_slot != kNoLocation ? free_slot : prepare_insert_location(address(h32));
        commit_insert(location, h32, meta);
        ++entries;
        maintenance_step();
        return location;
    }

    // ---- erasure ---------------------------------------------------------------------------

    // Removes the entry at a location found by a lookup, then runs one maintenance step (which
    // may throw the arena's overflow message after the entry is already gone).
    void erase_location(std::uint64_t location) {
        BucketRef ref = ref_of(location);
        const unsigned slot = location & 15;
        ref.record->occupancy = static_cast<std::uint16_t>(ref.record->occupancy & ~(1u << slot));
        --ref.record->count;
        --entries;
        if ((location & kOverflowBit) && ref.record->count == 0) {
            const std::uint32_t p = static_cast<std::uint32_t>(location >> 4);
            if (p != split_cursor && p != merge_cursor) unlink_empty_overflow(p);
        }
        maintenance_step();
    }

    bool erase(std::string_view bytes) {
        const std::uint64_t location = find_location(bytes);
        if (location == kNoLocation) return false;
        erase_location(location);
        return true;
    }

    // Removes an empty overflow bucket from its chain and returns it to the arena.
    void unlink_empty_overflow(std::uint32_t p) noexcept {
        if (p == kNoBucket) return;
        Record* rec = arena->bucket_record(p);
        if (rec->count != 0 || rec->home >= primary_count) return;
        Record* pred =
            rec->prev == kNoBucket ? primary_ref(rec->home).record : arena->bucket_record(rec->prev);
        pred->next = rec->next;
        if (rec->next != kNoBucket) arena->bucket_record(rec->next)->prev = rec->prev;
        arena->release_run(p, 0);
        --overflow_buckets;
        --held_buckets;
    }

    // ---- resizing --------------------------------------------------------------------------

    void maintenance_step() {
        if (splitting) {
            split_step();
            return;
        }
        if (merging) {
            merge_step();
            return;
        }
        const std::uint64_t n = primary_count;
        if (n == 0) return;
        if (entries > kSplitThreshold * n) {
            append_primary();
            splitting = true;
            split_cursor = kNoBucket;
            address_bound = level_size + split_next + 1;
            split_step();
        } else if (n >= 2 && entries < kMergeThreshold * (n - 1)) {
            merge_source = static_cast<std::uint32_t>(n - 1);
            if (split_next == 0) {
                level_size /= 2;
                split_next = level_size - 1;
            } else {
                --split_next;
            }
            set_masks();
            address_bound = split_next + level_size;
            merging = true;
            merge_cursor = kNoBucket;
            merge_target = static_cast<std::uint32_t>(split_next);
            merge_step();
        }
    }

    // Moves the entries of one source bucket whose address is the new bucket.
    void split_step() {
        if (!splitting) return;
        const std::uint64_t s = split_next;
        const std::uint64_t t = level_size + s;
        const BucketRef ref = split_cursor == kNoBucket ? primary_ref(s) : overflow_ref(split_cursor);
        Record* rec = ref.record;
        const std::uint32_t next = rec->next;
        for (std::uint32_t m = rec->occupancy; m != 0; m &= m - 1) {
            const unsigned slot = static_cast<unsigned>(std::countr_zero(m));
            const std::uint32_t h = ref.hashes[slot];
            if (address(h) != t) continue;
            move_slot(ref, slot, t);
        }
        if (split_cursor != kNoBucket && rec->count == 0) unlink_empty_overflow(split_cursor);
        split_cursor = next;
        if (split_cursor != kNoBucket) return;
        splitting = false;
        if (++split_next == level_size) {
            level_size *= 2;
            split_next = 0;
        }
        set_masks();
        address_bound = level_size + split_next;
    }

    // Moves every entry of one bucket of the source chain into the target chain.
    void merge_step() {
        if (!merging) return;
        const BucketRef ref =
            merge_cursor == kNoBucket ? primary_ref(merge_source) : overflow_ref(merge_cursor);
        Record* rec = ref.record;
        const std::uint32_t next = rec->next;
        for (std::uint32_t m = rec->occupancy; m != 0; m &= m - 1) {
            move_slot(ref, static_cast<unsigned>(std::countr_zero(m)), merge_target);
        }
        if (merge_cursor != kNoBucket && rec->count == 0) unlink_empty_overflow(merge_cursor);
        merge_cursor = next;
        if (merge_cursor != kNoBucket) return;
        pop_primary();
        merging = false;
        merge_cursor = kNoBucket;
        merge_source = kNoBucket;
        merge_target = kNoBucket;
    }

    // Adds primary bucket primary_count, taking its segment, extent, directory or table from the
    // arena when it starts one. Nothing is added when that fails.
    void append_primary() {
        const std::uint64_t n = primary_count;
        if (n > kMaxPrimaryBucket) detail::throw_linear_hash(kLinearHashBucketSpaceExhausted);
        if (n >= 1 && n < kFirstExtentBucket) {
            const unsigned k = segment_of(n);
            if (n == segment_first(k)) {
                const std::uint32_t run = arena->alloc_run(k + 2, true);
                if (run == kNoBucket) detail::throw_linear_hash(kRtArenaNoPrimaryExtent);
                segment_handles[k] = run;
                take_primary_buckets(kTieredPrimaryExtentBuckets[k]);
            }
        } else if (n >= kFirstExtentBucket && (n - kFirstExtentBucket) % kExtentBuckets == 0) {
            const std::uint64_t e = (n - kFirstExtentBucket) / kExtentBuckets;
            const std::uint32_t run = arena->alloc_run(6, true);
            if (run == kNoBucket) detail::throw_linear_hash(kRtArenaNoPrimaryExtent);
            if (e < kInlineExtents) {
                extent_handles[e] = run;
            } else {
                const std::uint64_t d = e - kInlineExtents;
                bool took_table = false;
                try {
                    if (directory_table == nullptr) {
                        directory_table_id = arena->take_directory_table();
                        directory_table = arena->directory_table(directory_table_id);
                        took_table = true;
                    }
                    if (d % Arena::kDirectoryEntries == 0) {
                        if (d / Arena::kDirectoryEntries >= arena->table_length) {
                            detail::throw_linear_hash(kRtDirectoryPoolExhausted);
                        }
                        directory_table[d / Arena::kDirectoryEntries] = arena->take_directory();
                        ++directories;
                    }
                } catch (...) {
                    arena->release_run(run, 6, true);
                    if (took_table) release_table();
                    throw;
                }
                arena->directory(
                    directory_table[d / Arena::kDirectoryEntries])[d % Arena::kDirectoryEntries] = run;
            }
            take_primary_buckets(kExtentBuckets);
            ++extents;
        }
        primary_count = n + 1;
        init_record(*primary_ref(n).record, static_cast<std::uint32_t>(n));
    }

    // Sizes an empty, idle index for n entries (density capped at 13/16, the split threshold).
    void reserve_for_density(std::uint64_t n, double density) {
        if (entries != 0 || splitting || merging || n == 0) return;
        const double d = (density > 0.0 && density <= 1.0) ? std::min(density, 0.8125) : 0.8125;
        const double wanted = std::ceil(static_cast<double>(n) / (d * 16.0));
        if (!(wanted <= static_cast<double>(kMaxPrimaryBucket)))
            detail::throw_linear_hash(kLinearHashBucketSpaceExhausted);
        const std::uint64_t buckets = std::max<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1);
        init_first_bucket();
        const std::uint64_t before = primary_count;
        try {
            while (primary_count < buckets) append_primary();
        } catch (...) {
            while (primary_count > before) pop_primary();
            throw;
        }
        if (primary_count > buckets) return;  // already larger: keep its shape
        level_size = std::bit_floor(buckets);
        split_next = buckets - level_size;
        set_masks();
        address_bound = buckets;
    }

    // Returns every bucket to the arena; the index becomes empty.
    void clear() noexcept {
        if (arena == nullptr) return;
        for (std::uint64_t b = 0; b < primary_count; ++b) {
            std::uint32_t p = primary_ref(b).record->next;
            while (p != kNoBucket) {
                const std::uint32_t next = arena->bucket_record(p)->next;
                arena->release_run(p, 0);
                p = next;
            }
        }
        held_buckets -= overflow_buckets;
        overflow_buckets = 0;
        splitting = merging = false;
        split_cursor = merge_cursor = merge_source = merge_target = kNoBucket;
        while (primary_count > 1) pop_primary();
        primary_count = 0;
        entries = 0;
        level_size = split_next = low_mask = high_mask = address_bound = 0;
        bucket0 = Record{};
    }

    // Throws std::logic_error naming the first broken invariant of the header comment.
    void check_invariants() const;

private:
    struct BucketRef {
        std::uint32_t* hashes;
        Record* record;
        std::uint64_t location;  // location of slot 0
    };

    static unsigned segment_of(std::uint64_t b) noexcept {
        return static_cast<unsigned>(std::bit_width(b + 3) - 1) - 2;
    }
    static std::uint64_t segment_first(unsigned k) noexcept { return (std::uint64_t{4} << k) - 3; }

    void set_masks() noexcept {
        low_mask = level_size - 1;
        high_mask = 2 * level_size - 1;
    }

    static void init_record(Record& rec, std::uint32_t home) noexcept {
        rec = Record{};
        rec.next = kNoBucket;
        rec.prev = kNoBucket;
        rec.home = home;
    }

    std::uint32_t primary_pool(std::uint64_t b) const noexcept {
        if (b < kFirstExtentBucket) {
            const unsigned k = segment_of(b);
            return static_cast<std::uint32_t>(segment_handles[k] + (b - segment_first(k)));
        }
        const std::uint64_t e = (b - kFirstExtentBucket) / kExtentBuckets;
        const std::uint64_t offset = (b - kFirstExtentBucket) % kExtentBuckets;
        return static_cast<std::uint32_t>(extent_handle(e) + offset);
    }

    std::uint32_t extent_handle(std::uint64_t e) const noexcept {
        if (e < kInlineExtents) return extent_handles[e];
        const std::uint64_t d = e - kInlineExtents;
        return arena->directory(directory_table[d / Arena::kDirectoryEntries])[d % Arena::kDirectoryEntries];
    }

    BucketRef primary_ref(std::uint64_t b) const noexcept {
        if (b == 0) return {const_cast<std::uint32_t*>(bucket0_hashes), const_cast<Record*>(&bucket0), 0};
        const std::uint32_t p = primary_pool(b);
        return {arena->bucket_hashes(p), arena->bucket_record(p), (std::uint64_t{p} << 4) | kPrimaryBit};
    }
    BucketRef overflow_ref(std::uint32_t p) const noexcept {
        return {arena->bucket_hashes(p), arena->bucket_record(p), (std::uint64_t{p} << 4) | kOverflowBit};
    }
    BucketRef ref_of(std::uint64_t location) const noexcept {
        if ((location & (kPrimaryBit | kOverflowBit)) == 0) {
            return {const_cast<std::uint32_t*>(bucket0_hashes), const_cast<Record*>(&bucket0), 0};
        }
        const std::uint32_t p = static_cast<std::uint32_t>(location >> 4);
        return {arena->bucket_hashes(p), arena->bucket_record(p), location & ~std::uint64_t{15}};
    }

    // Copies a slot into the chain of primary b, then clears it here; if no slot can be had
    // the entry stays where it is.
    void move_slot(const BucketRef& from, unsigned slot, std::uint64_t b) {
        const std::uint64_t to = prepare_insert_location(b);
        commit_insert(to, from.hashes[slot], from.record->metas[slot]);
        from.record->occupancy = static_cast<std::uint16_t>(from.record->occupancy & ~(1u << slot));
        --from.record->count;
    }

    void take_primary_buckets(std::uint64_t n) noexcept { held_buckets += n; }

    void release_table() noexcept {
        arena->release_directory_table(directory_table_id);
        directory_table_id = kNoBucket;
        directory_table = nullptr;
    }

    // Drops the last primary bucket (already empty, without overflow buckets), returning its
    // run when it was the first bucket of a segment or extent.
    void pop_primary() noexcept {
        const std::uint64_t b = primary_count - 1;
        primary_count = b;
        if (b == 0) return;
        if (b < kFirstExtentBucket) {
            const unsigned k = segment_of(b);
            if (b != segment_first(k)) return;
            arena->release_run(segment_handles[k], k + 2, true);
            segment_handles[k] = kNoBucket;
            give_back_primary_buckets(kTieredPrimaryExtentBuckets[k]);
            return;
        }
        if ((b - kFirstExtentBucket) % kExtentBuckets != 0) return;
        const std::uint64_t e = (b - kFirstExtentBucket) / kExtentBuckets;
        arena->release_run(extent_handle(e), 6, true);
        give_back_primary_buckets(kExtentBuckets);
        --extents;
        if (e < kInlineExtents) {
            extent_handles[e] = kNoBucket;
            return;
        }
        const std::uint64_t d = e - kInlineExtents;
        const std::uint32_t dir = directory_table[d / Arena::kDirectoryEntries];
        arena->directory(dir)[d % Arena::kDirectoryEntries] = kNoBucket;
        if (d % Arena::kDirectoryEntries == 0) {
            arena->release_directory(dir);
            directory_table[d / Arena::kDirectoryEntries] = kNoBucket;
            if (--directories == 0) release_table();
        }
    }

    void give_back_primary_buckets(std::uint64_t n) noexcept { held_buckets -= n; }
};

template <class Storage, class Meta>
void LinearHashIndex<Storage, Meta>::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("LinearHashIndex invariant: " + what); };
    if (splitting && merging) fail("(1) splitting and merging");
    if (primary_count == 0) {
        if (entries != 0 || held_buckets != 0 || overflow_buckets != 0) fail("(1) empty index holds buckets");
        return;
    }
    const std::uint64_t resizing = (splitting || merging) ? 1 : 0;
    if (primary_count != level_size + split_next + resizing) fail("(1) primary_count");
    if (split_next >= level_size || low_mask != level_size - 1 || high_mask != 2 * level_size - 1)
        fail("(1) masks");
    if (address_bound != level_size + split_next + (splitting ? 1 : 0)) fail("(1) address_bound");

    std::uint64_t total = 0;
    std::uint64_t overflow = 0;
    for (std::uint64_t b = 0; b < primary_count; ++b) {
        BucketRef ref = primary_ref(b);
        std::uint32_t prev = kNoBucket;
        bool is_primary = true;
        for (;;) {
            const Record* rec = ref.record;
            if (rec->home != b) fail("(3) home of a bucket in chain " + std::to_string(b));
            if (!is_primary && rec->prev != prev) fail("(3) prev link in chain " + std::to_string(b));
            if (rec->count != static_cast<unsigned>(std::popcount(rec->occupancy)))
                fail("(2) count in chain " + std::to_string(b));
            if (!is_primary && rec->count == 0) {
                const std::uint32_t p = static_cast<std::uint32_t>(ref.location >> 4);
                if (p != split_cursor && p != merge_cursor)
                    fail("(3) empty overflow bucket in chain " + std::to_string(b));
            }
            total += rec->count;
            for (std::uint32_t m = rec->occupancy; m != 0; m &= m - 1) {
                const unsigned slot = static_cast<unsigned>(std::countr_zero(m));
                const auto bytes = storage->view(rec->metas[slot].value());
                const std::string_view view(bytes.data(), bytes.size());
                const std::uint32_t h = detail::linear_hash32(view);
                if (ref.hashes[slot] != h) fail("(4) stored hash in chain " + std::to_string(b));
                const std::uint64_t a = address(h);
                const bool placed = a == b ||
                                    (splitting && a == level_size + split_next && b == split_next) ||
                                    (merging && a == merge_target && b == merge_source);
                if (!placed)
                    fail("(4) entry of address " + std::to_string(a) + " in chain " + std::to_string(b));
                if (find_location(view) != (ref.location | slot)) fail("(4) entry not found by its bytes");
            }
            if (rec->next == kNoBucket) break;
            prev = static_cast<std::uint32_t>(ref.location & kOverflowBit ? ref.location >> 4 : kNoBucket);
            ref = overflow_ref(rec->next);
            is_primary = false;
            ++overflow;
            if (overflow > arena->bucket_capacity) fail("(3) chain loop");
        }
    }
    if (total != entries) fail("(2) entries");
    if (overflow != overflow_buckets) fail("(5) overflow_buckets");
    std::uint64_t runs = 0;
    for (unsigned k = 0; k < 6; ++k)
        runs += segment_handles[k] != kNoBucket ? kTieredPrimaryExtentBuckets[k] : 0;
    runs += extents * kExtentBuckets;
    if (held_buckets != runs + overflow_buckets) fail("(5) held_buckets");
}

}  // namespace skelda::core
