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
//
// Compaction (hash_compaction.cpp) reclaims dead bytes one victim chunk per cycle, in steps of
// bounded work: select the chunk with the most reclaimable bytes, densify it, fill its free room
// with records moved out of the active chunk, then settle the active chunk (densify, drop when
// empty, shrink its block). Field ids never change, so the member index is never touched. The
// only charge is a relocation block, taken before any byte moves: a failed step leaves the
// storage consistent and the cycle resumes at the next step.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

inline constexpr const char* kHashStorageFieldTooLarge = "hash field too large (max 64 KiB)";
inline constexpr const char* kHashArenaExhausted = "hash arena exhausted";
inline constexpr const char* kHashFieldIdsExhausted = "hash field id space exhausted";
inline constexpr const char* kHashFieldRefsExhausted = "hash field reference capacity exhausted";

// A per-id column of a full hash. Its first kHeadIds entries are a vector reserved by the
// storage's column growth rule, so a hash of up to kHeadIds fields holds exactly what that rule
// gives; the entries after them lie in segments that never move (chunked_column.h), so that no
// write of a large hash copies the column, which would stall it for a time in proportion to the
// field count. Failure: reserve charges before it allocates; on MaxMemoryExceeded the entries stay
// and capacity already added stays, charged.
template <class T>
class HashIdColumn {
public:
    static constexpr std::uint64_t kHeadIds = 16384;

    T& operator[](std::uint64_t i) noexcept { return i < kHeadIds ? head_[i] : tail_[i - kHeadIds]; }
    const T& operator[](std::uint64_t i) const noexcept {
        return i < kHeadIds ? head_[i] : tail_[i - kHeadIds];
    }
    std::uint64_t size() const noexcept { return head_.size() + tail_.size(); }
    std::uint64_t capacity() const noexcept {
        return std::min<std::uint64_t>(head_.capacity(), kHeadIds) + tail_.capacity();
    }
    // Room for n entries in all.
    void reserve(std::uint64_t n) {
        reserve_memory_vector(head_, std::min(n, kHeadIds));
        if (n > kHeadIds) tail_.reserve(n - kHeadIds);
    }
    // REQUIRES: size() < capacity().
    void push_back(const T& value) noexcept {
        if (head_.size() < kHeadIds) {
            head_.push_back(value);
        } else {
            tail_.push_back(value);
        }
    }
    // REQUIRES: size() > 0.
    void pop_back() noexcept {
        if (tail_.size() != 0) {
            tail_.pop_back();
        } else {
            head_.pop_back();
        }
    }
    // Bytes held.
    std::uint64_t allocated_bytes() const noexcept {
        return sizeof(T) * head_.capacity() + tail_.allocated_bytes();
    }

private:
    std::vector<T> head_;
    ChunkedColumn<T> tail_;
};

class HashStorage {
public:
    struct ChunkUsage {
        std::uint64_t capacity = 0;
        std::uint64_t used = 0;
        std::uint64_t dead = 0;
        bool frozen = false;
    };
    using RelocationBlock = std::array<std::uint32_t, 64>;
    enum class CompactionState : std::uint8_t {
        idle = 0,
        selecting = 1,
        densifying = 2,
        donating = 3,
        settling = 4
    };
    // A piece of the active chunk that compaction can move: field and value together (whole),
    // the field alone or a relocated value alone.
    struct DonorItem {
        std::uint32_t field_id = 0;
        std::uint64_t bytes = 0;
        bool moves_field = false;
        bool moves_value = false;
        bool whole = false;
    };
    struct CompactionStepResult {
        std::uint8_t state = 0;
        std::uint32_t victim_chunk = 0xFFFFFFFF;
        std::uint64_t fields_total = 0;
        std::uint64_t fields_scanned = 0;
        std::uint64_t candidates_remaining = 0;
        std::uint64_t relocated_fields = 0;
        std::uint64_t relocated_bytes = 0;
        std::uint64_t selection_ns = 0;
        std::uint64_t densify_ns = 0;
        std::uint64_t donor_ns = 0;
        std::uint64_t tail_settle_ns = 0;
        // This step alone.
        std::uint64_t work_done = 0;
        std::uint64_t bytes_moved = 0;
        std::uint64_t bytes_released = 0;
        bool started = false;
        bool finished = false;
    };
    static constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;
    static constexpr std::uint32_t kNoChunk = 0xFFFFFFFF;
    static constexpr std::uint64_t kRelocationBlockBytes = 256;

    std::vector<PageBlock> chunks;
    std::vector<ChunkUsage> chunk_usage;
    HashIdColumn<std::uint32_t> field_offsets;
    std::vector<std::unique_ptr<RelocationBlock>> relocations;
    std::uint64_t relocation_block_count = 0;
    HashIdColumn<std::uint16_t> field_lengths;
    HashIdColumn<std::uint16_t> value_lengths;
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

    // Compaction cycle (reset together at the start and end of every cycle, timers excepted).
    CompactionState compaction_state = CompactionState::idle;
    std::uint32_t victim_chunk = kNoChunk;
    std::uint64_t candidate_cursor = 0;
    std::uint64_t candidate_end = 0;
    std::uint64_t victim_dead = 0;
    std::uint64_t victim_used = 1;
    std::uint64_t fields_total = 0;
    std::uint64_t fields_scanned = 0;
    std::uint64_t relocated_fields = 0;
    std::uint64_t relocated_bytes = 0;
    std::uint64_t tail_cursor = 0;
    std::uint32_t tail_chunk = kNoChunk;
    std::array<std::uint32_t, 8> revisit_ids{};
    std::uint8_t revisit_count = 0;
    // Cumulative steady-clock nanoseconds per phase; never reset.
    std::uint64_t selection_ns = 0;
    std::uint64_t densify_ns = 0;
    std::uint64_t donor_ns = 0;
    std::uint64_t tail_settle_ns = 0;

    HashStorage() = default;
    HashStorage(std::uint64_t chunk_size, double growth_factor, bool knapsack_mode,
                StringEncodingOptions enc);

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

    // One bounded step of the compaction cycle: at most work_budget work units (a densify, a
    // knapsack pass or a tail settle runs whole once begun) and byte_allowance bytes moved into
    // the victim (the first item of a pass excepted). Budget 0, or a suspended compaction, only
    // reports.
    CompactionStepResult compact_step(std::uint64_t work_budget, std::uint64_t byte_allowance);
    // The state of the cycle as a step of budget 0 would report it.
    CompactionStepResult compaction_report() const noexcept;
    void collect_donor_items(std::vector<DonorItem>& items) const;
    // Rewrites the chunk's live bytes contiguously from its start; returns work units.
    std::uint64_t densify_chunk(std::uint32_t chunk);
    // Copies the bytes to the end of the chunk's used part. No room check: callers check.
    std::uint32_t append_into_chunk(std::uint32_t chunk, std::string_view field, std::string_view value);
    // Bytes moved into the victim, 0 when the item cannot move (any more).
    std::uint64_t move_donor_item(std::uint32_t victim, const DonorItem& item);
    // Densifies the active chunk, drops it while empty and shrinks its block; returns capacity
    // released and adds its work units to `work`.
    std::uint64_t settle_active_tail(std::uint64_t& work);
    // Chooses donors whose bytes sum to at most capacity: exact subset sum when small enough,
    // else first-fit on sizes largest first. `chosen` receives them in moving order.
    static void select_donor_subset(const std::vector<DonorItem>& candidates, std::uint64_t capacity,
                                    std::vector<DonorItem>& chosen);
    // Tail-scan bookkeeping for an id whose bytes a write moved or rewrote.
    void note_rewritten(std::uint64_t id) noexcept;

    // The memory report's field_value_allocated_bytes.
    std::uint64_t allocated_report_bytes() const noexcept;

    void check_invariants() const;

private:
    void add_dead(std::uint32_t position, std::uint64_t n) noexcept;
    void reset_compaction() noexcept;
    void consider_victim(std::uint32_t chunk) noexcept;
    void restart_tail_scan() noexcept;
    void drop_active_chunk() noexcept;
    void donate_from_tail_greedy(std::uint32_t victim, std::uint64_t& room, std::uint64_t allowance,
                                 std::uint64_t work_budget, CompactionStepResult& r);
    void donate_knapsack(std::uint32_t victim, std::uint64_t room, std::uint64_t allowance,
                         CompactionStepResult& r);
    void grow_columns(std::uint64_t needed);
};

}  // namespace skelda::core
