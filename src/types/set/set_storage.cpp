#include "types/set/set_storage.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/memory_resource.h"

namespace skelda::core {
namespace {

// The next capacity of the id columns for `want` ids: from 8 (or the current count), stepping by
// the storage growth and at least one each step.
std::uint64_t stepped_capacity(std::uint64_t current, std::uint64_t want, double growth) {
    std::uint64_t h = current == 0 ? 8 : current;
    while (h < want) {
        const auto g = static_cast<std::uint64_t>(std::floor(static_cast<double>(h) * growth));
        h = g > h + 1 ? g : h + 1;
    }
    return h;
}

}  // namespace

SetStorage::SetStorage(StringEncodingOptions options, std::uint64_t chunk_bytes) : encoding(options) {
    if (chunk_bytes >= 65536 && chunk_bytes <= (std::uint64_t{1} << 31) && std::has_single_bit(chunk_bytes)) {
        member_chunk_bytes = chunk_bytes;
    }
    block_shift = static_cast<unsigned>(std::countr_zero(member_chunk_bytes));
    offset_mask = member_chunk_bytes - 1;
}

void SetStorage::reserve_ids(std::uint64_t n) {
    if (n <= locations.capacity() && n <= lengths.capacity()) return;
    const std::uint64_t h = stepped_capacity(locations.capacity(), n, growth);
    reserve_memory_vector(locations, h);
    reserve_memory_vector(lengths, h);
}

std::uint64_t SetStorage::run_start(std::uint64_t at, std::uint64_t n, unsigned shift) noexcept {
    const std::uint64_t chunk = std::uint64_t{1} << shift;
    if ((at & (chunk - 1)) + n <= chunk) return at;
    return ((at >> shift) + 1) << shift;
}

std::uint32_t SetStorage::append(const EncodedString& member) {
    const std::uint64_t count = size();
    if (count >= kMaxMembers) throw std::length_error(kSetMemberIdSpaceExhausted);
    const std::uint64_t n = member.encoded_size();
    // 32-bit positions: refuse before a run would reach past 2^32 instead of wrapping.
    if (n > 0 && run_start(cursor, n, block_shift) + n > kArenaPositions)
        throw std::length_error(kSetArenaExhausted);
    if (count == locations.capacity() || count == lengths.capacity()) {
        const std::uint64_t h = stepped_capacity(count, count + 1, growth);
        reserve_memory_vector(locations, h);
        reserve_memory_vector(lengths, h);
    }
    std::uint32_t position = static_cast<std::uint32_t>(cursor);
    if (n > 0) {
        const RunReservation r =
            reserve_run_bytes(blocks, cursor, block_capacity, accounted_bytes, member_chunk_bytes,
                              block_shift, offset_mask, growth, kFirstBlockBytes, n);
        member.write_to(r.data);
        appended_bytes += n;
        position = r.location;
    }
    locations.push_back(position);
    lengths.push_back(static_cast<std::uint16_t>(n));
    return static_cast<std::uint32_t>(count);
}

std::uint32_t SetStorage::remove(std::uint32_t id) noexcept {
    const auto last = static_cast<std::uint32_t>(size() - 1);
    dead_bytes += lengths[id];
    if (id != last) {
        locations[id] = locations[last];
        lengths[id] = lengths[last];
    }
    locations.pop_back();
    lengths.pop_back();
    return last;
}

void SetStorage::compact() {
    if (detail::arena_compaction_suspended() || dead_bytes == 0) return;
    const std::uint64_t n = size();
    std::vector<std::uint32_t> fresh_locations;
    reserve_memory_vector(fresh_locations, n);
    std::vector<PageBlock> fresh_blocks;
    std::uint64_t fresh_cursor = 0;
    std::uint64_t fresh_capacity = 0;
    std::uint64_t fresh_accounted = 0;
    std::uint64_t live = 0;
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::string_view bytes = view(id);
        std::uint32_t position = static_cast<std::uint32_t>(fresh_cursor);
        if (!bytes.empty()) {
            if (run_start(fresh_cursor, bytes.size(), block_shift) + bytes.size() > kArenaPositions) {
                throw std::length_error(kSetArenaExhausted);
            }
            const RunReservation r = reserve_run_bytes(fresh_blocks, fresh_cursor, fresh_capacity,
                                                       fresh_accounted, member_chunk_bytes, block_shift,
                                                       offset_mask, growth, kFirstBlockBytes, bytes.size());
            std::memcpy(r.data, bytes.data(), bytes.size());
            position = r.location;
        }
        fresh_locations.push_back(position);
        live += bytes.size();
    }
    locations.swap(fresh_locations);
    blocks.swap(fresh_blocks);
    cursor = fresh_cursor;
    block_capacity = fresh_capacity;
    accounted_bytes = fresh_accounted;
    appended_bytes = live;
    dead_bytes = 0;
}

void SetStorage::shrink_to_fit() {
    try {
        locations.shrink_to_fit();
        lengths.shrink_to_fit();
        blocks.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
    if (blocks.empty()) return;
    std::uint64_t used = cursor & offset_mask;
    if (used == 0 && cursor != 0) used = member_chunk_bytes;
    // A cursor at the start of the block after the last one leaves the last block full.
    if ((cursor >> block_shift) >= blocks.size()) used = block_capacity;
    const std::uint64_t need = page_block_alloc_bytes(used);
    if (block_capacity <= need || used == 0) return;
    PageBlock smaller = grow_page_block(blocks.back(), used, used);
    const std::uint64_t recorded = page_block_size(smaller);
    blocks.back() = std::move(smaller);
    accounted_bytes = accounted_bytes - block_capacity + recorded;
    block_capacity = recorded;
}

void SetStorage::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("SetStorage invariant: " + what); };
    if (locations.size() != lengths.size() || lengths.size() > kMaxMembers) fail("(1) column sizes");
    if (const char* broken = detail::check_run_arena(blocks, cursor, block_capacity, accounted_bytes,
                                                     member_chunk_bytes, block_shift)) {
        fail(std::string("(2) ") + broken);
    }
    std::uint64_t live = 0;
    for (std::uint64_t id = 0; id < size(); ++id) {
        live += lengths[id];
        if (lengths[id] == 0) continue;
        const std::uint64_t at = locations[id];
        const std::uint64_t block = at >> block_shift;
        if (block >= blocks.size()) fail("(3) block of id " + std::to_string(id));
        if ((at & offset_mask) + lengths[id] > page_block_size(blocks[block]) || at + lengths[id] > cursor) {
            fail("(3) bytes of id " + std::to_string(id));
        }
    }
    if (dead_bytes > appended_bytes || appended_bytes - dead_bytes != live) fail("(4) live bytes");
    if (cursor > kArenaPositions) fail("(5) cursor");
}

}  // namespace skelda::core
