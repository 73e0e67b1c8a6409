#pragma once
// Compaction in bounded steps of a storage that keeps its members under dense ids 0 .. n-1, each
// id's bytes in an arena of page blocks (the set and sorted-set member storages), and the byte run
// such a compaction writes into.
//
// While a compaction runs, ids below the storage's `compact_cursor` have their bytes in a fresh
// arena and ids at or above it in the old one, so a read picks the arena by one compare (with no
// compaction the cursor is 0). Each insertion or removal then takes one step: up to kStepIds ids at
// the cursor are copied into the fresh arena and the cursor passes them (none while compaction is
// suspended: a forked child shares the blocks). A new member takes the next id, at or above the
// cursor, so its bytes go to the old arena; a removal that moves the last id into a freed id below
// the cursor copies that member into the fresh arena at once. When the cursor reaches the id count,
// the fresh arena replaces the old one and the old blocks are freed.
//
// After every step the fresh arena keeps room for the last id's bytes in its current blocks
// (making room only allocates, so this is done while suspended too), so the removal's copy needs no
// allocation. Should the room be missing (making it was refused), the copy is charged against the
// bytes the old arena gives back when the compaction ends, and made uncharged should even that be
// refused: a removal must not fail, and the copy takes at most one block of each run.
//
// Failure: an id whose move is refused (a charge, an exhausted arena) stays where it was and ends
// the step; the next operation tries again. A start that is refused starts nothing. compact_all()
// that throws leaves every member as it was (its compaction may stay under way).
//
// The storage gives SteppedCompaction (as a friend) these members:
//   std::uint64_t compact_cursor;                  the first id still in the old arena
//   bool compacting() const noexcept;
//   std::uint64_t compaction_ids() const noexcept;  the id count
//   bool compaction_worth_starting() const noexcept;  some bytes are dead
//   void start_fresh_arena();                      an empty fresh arena; throws having started none
//   void prepare_compaction_step();                before ids move; throws to refuse the step
//   bool fresh_room_for(std::uint64_t id) noexcept;  the fresh arena takes id's bytes in place
//   void make_fresh_room_for(std::uint64_t id);    makes it so, taking none of the room; throws
//                                                  having moved nothing
//   void copy_into_fresh(std::uint64_t from, std::uint64_t to) noexcept;  from's bytes into the
//                                                  fresh arena as to's, the old copy counted dead;
//                                                  REQUIRES fresh_room_for(from)
//   std::uint64_t old_arena_bytes() const noexcept;  what the old arena gives back at the end
//   void finish_compaction() noexcept;             the fresh arena replaces the old one, cursor 0

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {

template <class Storage>
struct SteppedCompaction {
    static constexpr std::uint64_t kStepIds = 8;

    // Starts a compaction when none runs, compaction is not suspended and something is dead, and
    // takes its first step; false when nothing started.
    static bool begin(Storage& s) noexcept {
        if (s.compacting() || detail::arena_compaction_suspended() || !s.compaction_worth_starting()) return false;
        try {
            s.start_fresh_arena();
        } catch (...) {
            return false;
        }
        s.compact_cursor = 0;
        step(s);
        return true;
    }

    // The step an insertion or removal takes while a compaction runs; ends the compaction when
    // every id has moved.
    static void step(Storage& s) noexcept {
        if (!detail::arena_compaction_suspended()) {
            try {
                s.prepare_compaction_step();
                for (std::uint64_t k = 0; k < kStepIds && s.compact_cursor < s.compaction_ids(); ++k) move_one(s);
            } catch (...) {
                // Refused: the compaction stays where it is and the next operation tries again.
            }
        }
        if (s.compact_cursor >= s.compaction_ids()) {
            s.finish_compaction();
            return;
        }
        // Room for the bytes a removal would bring below the cursor next.
        try {
            s.make_fresh_room_for(s.compaction_ids() - 1);
        } catch (...) {
        }
    }

    // A removal's move of the last id into the freed id `to` below the cursor: the last id's bytes
    // are in the old arena and `to` reads from the fresh one.
    static void move_last_below_cursor(Storage& s, std::uint64_t last, std::uint64_t to) noexcept {
        if (!s.fresh_room_for(last)) {
            // Uncharged (the reclaiming scope is then none), it throws only when the system is out
            // of memory: that ends the process.
            detail::charged_or_uncharged([&] {
                const detail::ReclaimingBudgetScope reclaiming(s.old_arena_bytes());
                s.make_fresh_room_for(last);
            });
        }
        s.copy_into_fresh(last, to);
    }

    // Rewrites the live bytes into a fresh arena in one call, finishing a running compaction;
    // nothing while compaction is suspended or when nothing is dead.
    static void compact_all(Storage& s) {
        if (detail::arena_compaction_suspended()) return;
        if (!s.compacting()) {
            if (!s.compaction_worth_starting()) return;
            s.start_fresh_arena();
            s.compact_cursor = 0;
        }
        s.prepare_compaction_step();
        while (s.compact_cursor < s.compaction_ids()) move_one(s);
        s.finish_compaction();
    }

private:
    static void move_one(Storage& s) {
        const std::uint64_t id = s.compact_cursor;
        s.make_fresh_room_for(id);
        s.copy_into_fresh(id, id);
        s.compact_cursor = id + 1;
    }
};

// A byte run of an arena (page_block.h), by reference to the fields its owner keeps, with the
// geometry of its blocks: what a compaction writes into.
struct ByteRunRef {
    std::vector<PageBlock>& blocks;
    std::uint64_t& cursor;
    std::uint64_t& block_capacity;
    std::uint64_t& accounted_bytes;
    std::uint64_t max_block_bytes;
    unsigned shift;
    std::uint64_t mask;
    double growth;

    // Free bytes at the cursor in the current block (none past the last block). An owner whose
    // blocks another holder may share writes none of them in place while shared (room_unshared).
    std::uint64_t room() const noexcept {
        return (cursor >> shift) < blocks.size() ? block_capacity - (cursor & mask) : 0;
    }
    // room(), but none in a block another holder shares (a reservation copies it first).
    std::uint64_t room_unshared() const noexcept {
        const std::uint64_t b = cursor >> shift;
        if (b >= blocks.size() || blocks[b].use_count() > 1) return 0;
        return block_capacity - (cursor & mask);
    }

    // Makes the current block hold n more bytes at the cursor, taking none of them (charged; a
    // refusal leaves the run as it was). A fresh run's first block is sized for `live`, the live
    // bytes of the run it replaces (up to a whole block), so that it does not grow by copies.
    void make_room(std::uint64_t n, std::uint64_t live) {
        const std::uint64_t first = std::min(std::max(live, n), max_block_bytes);
        const RunReservation r = reserve_run_bytes(blocks, cursor, block_capacity, accounted_bytes, max_block_bytes,
                                                   shift, mask, growth, first, n);
        // Only the room is wanted: the cursor goes back to where the run starts.
        cursor = r.location;
    }

    // Copies n bytes to the cursor and passes them; REQUIRES room >= n. Returns where they start.
    std::uint32_t place(const char* bytes, std::uint64_t n) noexcept {
        const std::uint64_t at = cursor;
        if (n > 0) {
            std::memcpy(blocks[at >> shift].get() + (at & mask), bytes, n);
            cursor = at + n;
        }
        return static_cast<std::uint32_t>(at);
    }
    // place() of the n bytes at position o of run `from`.
    std::uint32_t place_from(const ByteRunRef& from, std::uint64_t o, std::uint64_t n) noexcept {
        return place(n > 0 ? from.blocks[o >> from.shift].get() + (o & from.mask) : nullptr, n);
    }
};

}  // namespace skelda::core
