#pragma once
// HashStorage: the fields and values of a full hash. Field ids are dense (0 .. n-1). Bytes live
// in append-only chunks of page memory; a record is the field's bytes followed by its encoded
// value, inside one chunk. A position is one u32, (chunk << chunk_shift) | offset. A value that
// grows is appended alone and found through the id's relocation entry (blocks of 64 entries,
// allocated per group of 64 ids only when one of them needs it).
//
// Invariants (check_invariants checks exactly these):
//   (1) field_offsets, field_lengths and value_lengths have one entry per id; relocations has
//       ceil(n / 64) slots and relocation_block_count non-null ones;
//   (2) appended_bytes = sum of used, dead_bytes = sum of dead, allocated_bytes = sum of
//       capacities over the chunks, and appended - dead = sum of field + value lengths;
//   (3) active_used is the used of the last chunk; every record lies inside its chunk's used
//       bytes.
//
// Memory and failure: every column, chunk and relocation block is charged before it is
// allocated; a failed push_back or set_value changes no field, value or counter (added column
// capacity or an empty relocation block may remain, charged). Freed memory is not credited.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/page_block.h"
#include "store/string_encoding.h"

namespace skelda::core {

inline constexpr const char* kHashStorageFieldTooLarge = "hash field too large (max 64 KiB)";
inline constexpr const char* kHashArenaExhausted = "hash arena exhausted";
inline constexpr const char* kHashFieldIdsExhausted = "hash field id space exhausted";
inline constexpr const char* kHashFieldRefsExhausted = "hash field reference capacity exhausted";

class HashStorage {
public:
    struct ChunkUsage {
        std::uint64_t capacity = 0;
        std::uint64_t used = 0;
        std::uint64_t dead = 0;
        bool frozen = false;
    };
    using RelocationBlock = std::array<std::uint32_t, 64>;
    static constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;
    static constexpr std::uint32_t kNoChunk = 0xFFFFFFFF;
    static constexpr std::uint64_t kRelocationBlockBytes = 256;

    std::vector<PageBlock> chunks;
    std::vector<ChunkUsage> chunk_usage;
    std::vector<std::uint32_t> field_offsets;
    std::vector<std::unique_ptr<RelocationBlock>> relocations;
    std::uint64_t relocation_block_count = 0;
    std::vector<std::uint16_t> field_lengths;
    std::vector<std::uint16_t> value_lengths;
    std::uint64_t appended_bytes = 0;
    std::uint64_t dead_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint32_t active_chunk = kNoChunk;
    std::uint64_t active_used = 0;
    std::uint64_t chunk_bytes = 2097152;
    std::uint64_t chunk_shift = 21;
    std::uint64_t offset_mask = 2097151;
    double growth = 1.189207115002721;
    bool knapsack = false;
    StringEncodingOptions encoding{};

    HashStorage() = default;
    HashStorage(std::uint64_t chunk_size, double growth_factor, bool knapsack_mode, StringEncodingOptions enc);

    std::uint64_t count() const noexcept { return field_offsets.size(); }
    std::uint64_t live_bytes() const noexcept { return appended_bytes - dead_bytes; }

    const char* at(std::uint32_t position) const noexcept {
        return chunks[position >> chunk_shift].get() + (position & offset_mask);
    }
    std::string_view view(std::uint64_t id) const noexcept {
        const std::uint16_t len = field_lengths[id];
        if (len == 0) return {};
        return {at(field_offsets[id]), len};
    }
    std::uint32_t relocated(std::uint64_t id) const noexcept {
        const RelocationBlock* b = relocations[id >> 6].get();
        return b == nullptr ? kNoPosition : (*b)[id & 63];
    }
    std::uint32_t value_offset(std::uint64_t id) const noexcept {
        const std::uint32_t r = relocated(id);
        return r != kNoPosition ? r : field_offsets[id] + field_lengths[id];
    }
    std::string_view encoded_value(std::uint64_t id) const noexcept {
        const std::uint16_t len = value_lengths[id];
        if (len == 0) return {};
        return {at(value_offset(id)), len};
    }

    std::uint32_t encode_offset(std::uint64_t chunk, std::uint64_t offset) const;
    std::uint32_t append_bytes(std::string_view field, const EncodedString* value);
    std::uint32_t push_back(std::string_view field, std::string_view value);
    void set_value(std::uint64_t id, std::string_view value);
    // Counts the id's field and value bytes as dead (the first step of an erase).
    void mark_dead(std::uint64_t id) noexcept;
    void pop_back() noexcept;
    void reserve_additional(std::uint64_t k);
    RelocationBlock& ensure_relocation_block(std::uint64_t id);
    void clear_relocated_value_offset(std::uint64_t id) noexcept;
    // Moves the record of the last id into `id` (whose bytes are dead already) and drops the
    // last id. REQUIRES: the relocation block of `id` exists when the last id is relocated.
    void move_last_into(std::uint64_t id) noexcept;

    // Rewrites every live record into fresh chunks in id order, dropping all dead bytes.
    // Everything is allocated (and charged) before the storage changes.
    void compact_all();

    // The memory report's field_value_allocated_bytes.
    std::uint64_t allocated_report_bytes() const noexcept;

    void check_invariants() const;

private:
    void add_dead(std::uint32_t position, std::uint64_t n) noexcept;
    void grow_columns(std::uint64_t needed);
};

}  // namespace skelda::core
