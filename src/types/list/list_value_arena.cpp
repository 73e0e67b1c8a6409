/*
 * Packs list values back to back into blocks and gives out small references (block, offset,
 * length) that `view` turns back into readable values. Both append paths settle the stored length,
 * then call `check_space`, then `reserve`, then copy, and count the bytes last. The bulk path
 * plans every position before it allocates, so its blocks can be sized to their content. The
 * cursor is a virtual position: its high bits name a block and its low bits an offset.
 */
#include "types/list/list_value_arena.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/memory_resource.h"

namespace skelda::core {

// A power of two lets shift and mask split the cursor. The lower bound makes the longest value,
// 65,535 bytes, fit in one block; the upper bound keeps every offset within 32 bits.
std::uint64_t ListValueArena::normalised_chunk(std::uint64_t chunk) noexcept {
    if (chunk < 65536 || chunk > (1ull << 32) || !std::has_single_bit(chunk)) return kDefaultChunk;
    return chunk;
}

double ListValueArena::normalised_growth(double growth) noexcept {
    return growth > 1.0 && std::isfinite(growth) ? growth : 1.189207115002721;
}

ListValueArena::ListValueArena(std::uint64_t chunk_bytes, double growth, StringEncodingOptions encoding,
                               StringCompressionMode compression) noexcept
    : chunk_bytes_(normalised_chunk(chunk_bytes)),
      block_shift_(static_cast<unsigned>(std::countr_zero(chunk_bytes_))),
      offset_mask_(chunk_bytes_ - 1),
      growth_(normalised_growth(growth)),
      encoding_(encoding),
      compression_(compression) {}

// Block indexes stop at 0x7FFFFFFF because bit 31 of a reference is the raw marker. In that last
// block a value must fit in what remains, as moving on would need index 0x80000000.
void ListValueArena::check_space(std::uint64_t n) const {
    if (n > 65535) throw std::length_error(kListValueTooLarge);
    const std::uint64_t b = cursor_ >> block_shift_;
    if (b > 0x7FFFFFFFull || (b == 0x7FFFFFFFull && chunk_bytes_ - (cursor_ & offset_mask_) < n)) {
        throw std::length_error(kListArenaExhausted);
    }
}

char* ListValueArena::reserve(std::uint64_t n, ListValueRef& ref) {
    const RunReservationSplit r =
        reserve_run_bytes_split(blocks_, cursor_, block_capacity_, allocated_bytes_, chunk_bytes_,
                                block_shift_, offset_mask_, growth_, kSmallestBlock, n);
    // OR keeps the raw marker the caller has already put in bit 31.
    ref.block |= r.block;
    ref.offset = r.offset;
    ref.length = static_cast<std::uint16_t>(n);
    return r.data;
}

ListValueRef ListValueArena::append(std::string_view value) {
    const EncodedString e(value, encoding_, compression_);
    const bool raw = e.kind() == EncodedString::Kind::raw;
    // A raw value drops its tag byte: an encoded size of 4 stores 3 bytes, copied from position 1.
    const std::uint64_t n = raw ? e.encoded_size() - 1u : e.encoded_size();
    check_space(n);
    ListValueRef ref;
    ref.block = raw ? kRawMarker : 0;
    char* dst = reserve(n, ref);
    if (n > 0) {
        if (raw) {
            e.write_range_to(1, n, dst);
        } else {
            e.write_to(dst);
        }
    }
    stored_bytes_ += n;
    return ref;
}

ListValueRef ListValueArena::append_view(const EncodedStringView& view) {
    const std::size_t total = view.stored_size();
    if (total > 65535 || !view.valid()) throw std::length_error(kListValueInvalid);
    // Only in an encoded view is a leading 0xFF a tag; in a verbatim one it is data and must be
    // kept.
    const bool raw = view.encoded() && total > 0 && view.byte_at(0) == 0xFF;
    const std::uint64_t n = raw ? total - 1 : total;
    check_space(n);
    ListValueRef ref;
    ref.block = raw ? kRawMarker : 0;
    char* dst = reserve(n, ref);
    if (n > 0) view.copy_range(raw ? 1 : 0, n, dst);
    stored_bytes_ += n;
    return ref;
}

std::vector<ListValueRef> ListValueArena::assign_raw(std::span<const std::string_view> values, bool raw) {
    std::vector<ListValueRef> refs;
    refs.reserve(values.size());
    std::vector<std::uint64_t> used;  // used bytes of each block
    std::uint64_t block = 0;
    std::uint64_t offset = 0;
    if (!blocks_.empty() || cursor_ != 0) throw std::logic_error("list arena: bulk load into a used arena");
    std::uint64_t total = 0;
    for (const std::string_view v : values) {
        if (v.size() > 65535) throw std::length_error(kListValueTooLarge);
    }
    for (const std::string_view v : values) {
        const std::uint64_t n = v.size();
        // With 65,536-byte chunks, sizes 40,000 and 30,000 go to block 0 and block 1, since only
        // 25,536 bytes remain; the cursor ends at 95,536. A full block is left even for an empty
        // value, so an offset of 2^32 never reaches the 32-bit field.
        if (offset == chunk_bytes_ || chunk_bytes_ - offset < n) {
            ++block;
            offset = 0;
            if (block >= 0x80000000ull) throw std::length_error(kListArenaExhausted);
        }
        refs.push_back(ListValueRef{static_cast<std::uint32_t>(block) | (raw ? kRawMarker : 0u),
                                    static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(n)});
        if (n > 0) {
            offset += n;
            if (used.size() <= block) used.resize(block + 1, 0);
            used[block] = offset;
        }
        total += n;
    }
    reserve_memory_vector(blocks_, used.size());
    allocated_bytes_ = 0;
    for (const std::uint64_t size : used) {
        blocks_.push_back(size == 0 ? PageBlock() : alloc_page_block(size));
        allocated_bytes_ += page_block_size(blocks_.back());
    }
    stored_bytes_ = total;
    dead_bytes_ = 0;
    cursor_ = (block << block_shift_) + offset;
    block_capacity_ = blocks_.empty() ? 0 : page_block_size(blocks_.back());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An empty value may name a block that was never allocated, so it must not be looked up.
        if (refs[i].length > 0) {
            std::memcpy(blocks_[refs[i].block & 0x7FFFFFFFu].get() + refs[i].offset, values[i].data(),
                        refs[i].length);
        }
    }
    return refs;
}

void ListValueArena::shrink_to_fit() {
    if (blocks_.capacity() > blocks_.size()) {
        std::vector<PageBlock> exact;
        exact.reserve(blocks_.size());
        for (PageBlock& b : blocks_) exact.push_back(std::move(b));
        blocks_.swap(exact);
    }
    if (blocks_.empty()) return;
    std::uint64_t used = cursor_ & offset_mask_;
    if (used == 0 && cursor_ != 0) used = chunk_bytes_;
    // A cursor at the start of the block after the last means the last one is full.
    if ((cursor_ >> block_shift_) >= blocks_.size()) return;
    // Compares allocation sizes, so the last block is replaced only when that releases memory.
    if (used == 0 || page_block_alloc_bytes(used) >= block_capacity_) return;
    PageBlock trimmed = grow_page_block(blocks_.back(), used, used);
    const std::uint64_t now = page_block_size(trimmed);
    allocated_bytes_ = allocated_bytes_ - block_capacity_ + now;
    // The next `reserve` reads this capacity, so it must match the trimmed block.
    block_capacity_ = now;
    blocks_.back() = std::move(trimmed);
}

EncodedStringView ListValueArena::view(ListValueRef ref) const noexcept {
    std::string_view body;
    // The view points into the block itself and must not be used after `shrink_to_fit` replaces
    // that block.
    if (ref.length > 0)
        body = std::string_view(blocks_[ref.block & 0x7FFFFFFFu].get() + ref.offset, ref.length);
    if ((ref.block & kRawMarker) != 0) return EncodedStringView(std::string_view(kRawPrefix, 1), body, true);
    return EncodedStringView(body, {}, !encoding_.verbatim());
}

void ListValueArena::skip_to_for_test(std::uint64_t position) {
    cursor_ = position;
    // Empty placeholders keep block indexes in step with the cursor: position 2^31 with 2 MiB
    // chunks gives 1,024 of them.
    blocks_.resize(static_cast<std::size_t>(position >> block_shift_));
    block_capacity_ = 0;
    allocated_bytes_ = 0;
}

void ListValueArena::check_invariants() const {
    if (const char* broken = detail::check_run_arena(blocks_, cursor_, block_capacity_, allocated_bytes_,
                                                     chunk_bytes_, block_shift_)) {
        throw std::logic_error(broken);
    }
    // Block tails skipped by a value that did not fit count in the cursor but not in
    // `stored_bytes_`.
    if (dead_bytes_ > stored_bytes_ || stored_bytes_ > cursor_)
        throw std::logic_error("list arena: byte counters");
    if (blocks_.size() > 0x80000000ull) throw std::logic_error("list arena: block index past 31 bits");
}

}  // namespace skelda::core
