#include "store/core/key_arena.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {

std::uint32_t KeyspaceStorage::start_block(std::uint64_t size, bool own) {
    std::uint32_t index;
    if (!free_slots.empty()) {
        index = free_slots.back();
    } else {
        if (blocks.size() >= kNoBlock) throw std::length_error(kValueTailTooLarge);
        // One growth for all per-block vectors: retire() then never needs to allocate.
        reserve_memory_vector_for_push(blocks, 1);
        reserve_memory_vector(meta, blocks.capacity());
        reserve_memory_vector(free_slots, blocks.capacity());
        reserve_memory_vector(emptied, blocks.capacity());
        index = static_cast<std::uint32_t>(blocks.size());
    }
    PageBlock block = alloc_page_block(size);  // charged; nothing below throws
    const std::uint64_t bytes = page_block_size(block);
    if (index == blocks.size()) {
        blocks.push_back(std::move(block));
        meta.emplace_back();
    } else {
        free_slots.pop_back();
        blocks[index] = std::move(block);
        meta[index] = BlockMeta{};
    }
    if (own) {
        meta[index].flags = kOwnBlock;
        own_bytes += bytes;
    }
    accounted_bytes += bytes;
    return index;
}

void KeyspaceStorage::close_current() noexcept {
    if (current == kNoBlock) return;
    const std::uint32_t closed = current;
    current = kNoBlock;
    fill = block_capacity = 0;
    BlockMeta& m = meta[closed];
    if (m.dead == m.used && (m.flags & kQueued) == 0) {
        m.flags |= kQueued;
        emptied.push_back(closed);
    }
}

void KeyspaceStorage::free_block(std::uint32_t b) noexcept {
    BlockMeta& m = meta[b];
    appended_bytes -= m.used;
    dead_bytes -= m.dead;
    if (m.flags & kVictim) victim_bytes -= page_block_size(blocks[b]);
    accounted_bytes -= page_block_size(blocks[b]);
    if (m.flags & kOwnBlock) own_bytes -= page_block_size(blocks[b]);
    m = BlockMeta{};
    blocks[b].reset();  // back to the reserve
    free_slots.push_back(b);
}

void KeyspaceStorage::free_emptied() noexcept {
    for (const std::uint32_t b : emptied) free_block(b);
    emptied.clear();
}

std::uint64_t KeyspaceStorage::shared_block_bytes(std::uint64_t n) const noexcept {
    // A power of two near a fifth of the shared blocks held: the slack of a small arena stays
    // small, and an arena of steady size keeps asking for the few sizes the reserve holds.
    const std::uint64_t shared = accounted_bytes - own_bytes;
    const auto fifth = static_cast<std::uint64_t>(static_cast<double>(shared) * (growth - 1.0));
    std::uint64_t size = std::bit_floor(std::max(fifth, kInitialBlockBytes));
    if (size < n) size = std::bit_ceil(n);
    return std::min(size, max_block_bytes);
}

RunReservationSplit KeyspaceStorage::reserve(std::uint64_t n) {
    if (n == 0) return {0, 0, nullptr};
    if (n > max_block_bytes) throw std::length_error(kValueTailTooLarge);
    if (n >= own_block_bytes) {
        const std::uint32_t b = start_block(n, true);
        meta[b].used = static_cast<std::uint32_t>(n);
        appended_bytes += n;
        return {b, 0, blocks[b].get()};
    }
    // A full block is left as it is and the next one begins; a block shared with another holder
    // is never written again.
    if (current == kNoBlock || fill + n > block_capacity || blocks[current].use_count() > 1) {
        const std::uint64_t size = shared_block_bytes(n);
        std::uint32_t b;
        try {
            b = start_block(size, false);
        } catch (const MaxMemoryExceeded&) {
            // Near the ceiling a block just large enough still gets its chance (a refused charge
            // changed nothing); the sizes then grow again from there.
            const std::uint64_t least = page_block_class_bytes(std::max(n, kInitialBlockBytes));
            if (least >= size) throw;
            b = start_block(least, false);
        }
        close_current();
        current = b;
        fill = 0;
        block_capacity = page_block_size(blocks[b]);
        blocks_started += 1;
    }
    const std::uint64_t offset = fill;
    fill += n;
    meta[current].used = static_cast<std::uint32_t>(fill);
    appended_bytes += n;
    return {current, static_cast<std::uint32_t>(offset), blocks[current].get() + offset};
}

}  // namespace skelda::core
