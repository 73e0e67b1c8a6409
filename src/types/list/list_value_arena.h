#pragma once
// ListValueArena: the append-only store of the values of a list in its packed-memory-array form.
// Values are kept in their stored form (the raw kind without its 0xFF tag, flagged by the
// reference's raw marker; every other kind whole), at most 65,535 bytes each, never spanning two
// blocks. A value that leaves the list only adds its length to `dead_bytes`; the owner compacts.
//
// Invariants (check_invariants checks exactly these):
//   (1) blocks, cursor, block capacity and allocated bytes form a valid byte-run arena;
//   (2) dead_bytes <= stored_bytes <= bytes up to the cursor;
//   (3) block indexes fit in 31 bits.
//
// Memory and failure: blocks are charged before they exist. append checks every limit before it
// reserves, so a refusal leaves every stored value and `stored_bytes` as they were (the cursor may
// already stand at the start of the next block). assign_raw checks sizes and block indexes before
// it allocates; a refusal during its allocation leaves a partial arena for the owner to discard.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/page_block.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

inline constexpr const char* kListValueTooLarge = "encoded list value too large";
inline constexpr const char* kListArenaExhausted = "list value arena exhausted";
inline constexpr const char* kListValueInvalid = "invalid encoded list value";

struct ListValueRef {
    std::uint32_t block = 0;  // bit 31: raw marker
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    friend bool operator==(const ListValueRef&, const ListValueRef&) = default;
};

namespace detail {
// Tests only: where a value compaction starts writing its fresh arena (0: at the start), so that
// the slot rewrite past arena position 2^31 can be reached without 2 GiB of values.
inline std::uint64_t list_compaction_origin_for_test = 0;
}  // namespace detail

class ListValueArena {
public:
    static constexpr char kRawPrefix[1] = {static_cast<char>(0xFF)};
    static constexpr std::uint32_t kRawMarker = 0x80000000u;
    static constexpr std::uint64_t kDefaultChunk = 2097152;
    static constexpr std::uint64_t kSmallestBlock = 64;

    // Chunk sizes that are not a power of two in [65,536, 2^32] become 2 MiB.
    static std::uint64_t normalised_chunk(std::uint64_t chunk) noexcept;
    static double normalised_growth(double growth) noexcept;

    ListValueArena(std::uint64_t chunk_bytes, double growth, StringEncodingOptions encoding,
                   StringCompressionMode compression) noexcept;

    // Encodes and appends a value.
    ListValueRef append(std::string_view value);
    // Appends an already stored form as it is (promotion, compaction): a view flagged encoded whose
    // first byte is 0xFF is kept as a raw body. Throws kListValueInvalid for a malformed view.
    ListValueRef append_view(const EncodedStringView& view);
    // Builds the content of an empty arena from stored bodies in one pass.
    std::vector<ListValueRef> assign_raw(std::span<const std::string_view> values, bool raw);
    void shrink_to_fit();

    EncodedStringView view(ListValueRef ref) const noexcept;

    void add_dead(std::uint64_t n) noexcept { dead_bytes_ += n; }
    std::uint64_t stored_bytes() const noexcept { return stored_bytes_; }
    std::uint64_t dead_bytes() const noexcept { return dead_bytes_; }
    std::uint64_t live_bytes() const noexcept { return stored_bytes_ - dead_bytes_; }
    std::uint64_t allocated_bytes() const noexcept { return allocated_bytes_; }
    std::uint64_t blocks_vector_bytes() const noexcept { return blocks_.capacity() * sizeof(PageBlock); }
    std::uint64_t cursor() const noexcept { return cursor_; }
    std::uint64_t chunk_bytes() const noexcept { return chunk_bytes_; }
    unsigned block_shift() const noexcept { return block_shift_; }
    std::size_t block_count() const noexcept { return blocks_.size(); }
    std::uint64_t block_size(std::size_t i) const noexcept { return page_block_size(blocks_[i]); }

    void check_invariants() const;

    // Tests only: places the cursor at an arena position without storing anything, as if the
    // bytes before it had been appended and dropped.
    void skip_to_for_test(std::uint64_t position);

private:
    void check_space(std::uint64_t n) const;
    char* reserve(std::uint64_t n, ListValueRef& ref);

    std::vector<PageBlock> blocks_;
    std::uint64_t cursor_ = 0;
    std::uint64_t block_capacity_ = 0;
    std::uint64_t allocated_bytes_ = 0;
    std::uint64_t stored_bytes_ = 0;
    std::uint64_t dead_bytes_ = 0;
    std::uint64_t chunk_bytes_;
    unsigned block_shift_;
    std::uint64_t offset_mask_;
    double growth_;
    StringEncodingOptions encoding_;
    StringCompressionMode compression_;
};

}  // namespace skelda::core
