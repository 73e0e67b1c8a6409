#pragma once
// The element arena of one array: the encoded bytes of every element in a few large page blocks,
// addressed by 32-bit value ids that the array's slices hold.
//
// Two regimes. Unreserved: blocks grow on demand, overwritten and deleted values leave dead bytes
// and the arena compacts itself when they dominate. Reserved (real-time arrays after a
// reservation): id tables and blocks are allocated and touched once, appends never allocate and
// nothing compacts; the reservation is for the storage's whole life.
//
// Invariants (check_invariants checks exactly these):
//   (1) offsets and lengths have one entry per id ever taken; id i holds a value exactly when
//       offsets[i] != kFreeOffset; the free ids are in free_ids, each once;
//   (2) live_values = ids holding a value; free_ids.capacity() >= offsets.capacity(), so
//       releasing an id never allocates;
//   (3) a value never spans two blocks and lies below arena_cursor;
//   (4) unreserved: the blocks satisfy the byte-run arena invariants; dead_bytes <= appended_bytes.
// An empty value has length 0 and position 0 and owns no bytes.
//
// Failure: every table and block growth is charged first. A refused append or id leaves the
// storage as it was (the table growth happens before the bytes are placed); a position that would
// not fit 32 bits is refused with std::length_error kArenaExhausted before anything changes; a
// refused compaction or reservation leaves the old arena in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/page_block.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

inline constexpr const char* kArrayArenaExhausted = "array arena exhausted";
inline constexpr const char* kArrayValueIdSpaceExhausted = "array value id space exhausted";
inline constexpr const char* kArrayReservedValuesExhausted = "ERR RT array reserved value capacity exhausted";
inline constexpr const char* kArrayReservedBytesExhausted = "ERR RT array reserved byte arena exhausted";
inline constexpr const char* kArrayReserveNeedsEmpty =
    "ERR RT array reserve requires an empty, unreserved array";
inline constexpr const char* kArrayValueReservationRange = "ERR RT array value reservation is out of range";
inline constexpr const char* kArrayByteReservationRange = "ERR RT array byte reservation is out of range";

class ArrayStorage {
public:
    static constexpr std::uint32_t kFreeOffset = 0xFFFFFFFFu;
    static constexpr std::uint64_t kMaxIds = 0xFFFFFFFFull;  // ids 0 .. 0xFFFFFFFE
    static constexpr std::uint64_t kMaxReservedValues = 4294967294ull;
    static constexpr std::uint64_t kMaxReservedBytes = 4294967295ull;
    static constexpr std::uint64_t kFirstBlockBytes = 64;
    static constexpr std::uint64_t kCompactionDeadBytes = 4096;

    ArrayStorage() = default;
    ArrayStorage(std::uint64_t chunk_bytes, double growth, StringEncodingOptions encoding);

    // A new id for an encoded value; see the failure rules above.
    std::uint32_t take_id(const EncodedString& value);
    // Replaces the bytes of a live id; the old bytes become dead.
    void replace(std::uint32_t id, const EncodedString& value);
    // Frees a live id. Never allocates.
    void release(std::uint32_t id) noexcept;

    EncodedStringView view(std::uint32_t id) const {
        const std::uint16_t n = lengths_[id];
        if (n == 0) return EncodedStringView({}, {}, !encoding_.verbatim());
        const std::uint32_t at = offsets_[id];
        return EncodedStringView(std::string_view(blocks_[at >> block_shift_].get() + (at & offset_mask_), n),
                                 {}, !encoding_.verbatim());
    }
    std::string decoded(std::uint32_t id) const { return view(id).to_string(); }

    // The trigger after every write: unreserved, dead >= 4096 and dead >= live. A refused
    // compaction is swallowed.
    void compact_if_needed() noexcept;
    void compact();
    // Turns an empty, unreserved storage into a reserved one.
    void reserve_realtime(std::uint64_t values, std::uint64_t bytes);

    std::uint64_t live_bytes() const { return appended_bytes_ - dead_bytes_; }
    std::uint64_t dead_bytes() const { return dead_bytes_; }
    std::uint64_t appended_bytes() const { return appended_bytes_; }
    std::uint64_t live_values() const { return live_values_; }
    std::uint64_t arena_cursor() const { return arena_cursor_; }
    std::uint64_t block_count() const { return blocks_.size(); }
    bool reserved() const { return reserved_; }
    std::uint64_t reserved_values() const { return reserved_values_; }
    std::uint64_t reserved_bytes() const { return reserved_bytes_; }
    std::uint64_t id_count() const { return offsets_.size(); }
    // Blocks plus the capacity of the id tables and of the block table.
    std::uint64_t allocated_bytes() const {
        return allocated_bytes_ + offsets_.capacity() * sizeof(std::uint32_t) +
               lengths_.capacity() * sizeof(std::uint16_t) + free_ids_.capacity() * sizeof(std::uint32_t) +
               blocks_.capacity() * sizeof(PageBlock);
    }
    StringEncodingOptions encoding() const { return encoding_; }
    // Lowers the end of the position space (tests reach the 32-bit limit without 4 GiB).
    void set_position_limit(std::uint64_t limit) { position_limit_ = limit; }

    // Null when the invariants hold, else the first one broken.
    const char* check_invariants() const;

private:
    // Places n bytes; the packed position (0 for n = 0).
    std::uint32_t append(const EncodedString& value);
    void grow_id_tables();

    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint16_t> lengths_;
    std::vector<std::uint32_t> free_ids_;
    std::vector<PageBlock> blocks_;
    std::uint64_t arena_cursor_ = 0;
    std::uint64_t appended_bytes_ = 0;
    std::uint64_t dead_bytes_ = 0;
    std::uint64_t block_capacity_ = 0;
    std::uint64_t allocated_bytes_ = 0;
    std::uint64_t live_values_ = 0;
    std::uint64_t chunk_bytes_ = 2097152;
    unsigned block_shift_ = 21;
    std::uint64_t offset_mask_ = 2097151;
    double growth_ = 2.0;
    StringEncodingOptions encoding_{};
    std::uint64_t reserved_values_ = 0;
    std::uint64_t reserved_bytes_ = 0;
    bool reserved_ = false;
    std::uint64_t position_limit_ = kFreeOffset;  // a run must end at or below it
};

}  // namespace skelda::core
