// The blocks of the score index: packed records in one buffer each, their growth rule and the
// searches inside one block. The record accessors are inline in score_index.h.

#include "types/zset/score_index.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/memory_resource.h"

namespace skelda::core {

// Takes over the other block's buffer and leaves that block with none, so exactly one of the two
// deletes it.
ZSetScoreIndex::Block& ZSetScoreIndex::Block::operator=(Block&& o) noexcept {
    if (this != &o) {
        // The allocation starts at base(), not at records, which lies head slots further in. This
        // has to run before width and head are overwritten, since base() is computed from both.
        delete[] base();
        records = o.records;
        width = o.width;
        head = o.head;
        count = o.count;
        capacity = o.capacity;
        block_id = o.block_id;
        target = o.target;
        o.records = nullptr;
        // With records null, a head left above 0 would make base() a non-null pointer, and the
        // moved-from block's destructor would delete it.
        o.head = 0;
        o.count = 0;
        o.capacity = 0;
    }
    return *this;
}
// The records before i move down into the head slots when that moves fewer of them, or when the
// buffer has no slot after the last record.
std::uint64_t ZSetScoreIndex::Block::insert(std::uint64_t i, const ZSetScoreEntry& e) {
    // Runs before any record moves, so a throw leaves the block unchanged. The width is not
    // adapted here: it must already hold e.score exactly.
    if (capacity < std::uint64_t{count} + 1) reallocate(std::uint64_t{count} + 1);
    const unsigned rb = record_bytes();
    // A slot is free at one end by now, so head 0 implies room at the end. With head 2, count 10
    // and i 3, three records move down instead of seven up.
    if (head > 0 && (room_at_end() == 0 || i < count - i)) {
        records -= rb;
        --head;
        if (i > 0) std::memmove(records, records + rb, i * rb);
    } else if (i < count) {
        std::memmove(record(i + 1), record(i), (count - i) * rb);
    }
    write_entry(i, e);
    return ++count;
}
// The records before i move up when they are fewer than those after it; erasing record 0 only
// advances the start.
void ZSetScoreIndex::Block::erase(std::uint64_t i) noexcept {
    const unsigned rb = record_bytes();
    // REQUIRES i < count, or the unsigned subtraction wraps. With count 10 and i 2, two records
    // move up instead of seven down. A head at 0xFFFF cannot grow in its 16 bits, so the later
    // records move then.
    if (i < count - 1 - i && head < 0xFFFF) {
        if (i > 0) std::memmove(records + rb, records, i * rb);
        records += rb;
        ++head;
    } else if (i + 1 < count) {
        std::memmove(record(i), record(i + 1), (count - i - 1) * rb);
    }
    --count;
}
void ZSetScoreIndex::Block::move_to_front() noexcept {
    if (head == 0) return;
    char* const start = base();
    // Source and target overlap when head is smaller than count, hence memmove.
    if (count > 0) std::memmove(start, records, std::uint64_t{count} * record_bytes());
    records = start;
    head = 0;
}
// Steps of 16, 64 and t, then multiples of 64 up to 2 * t + 1, and the exact number beyond that.
// With t 562, 563 gives 576, 1100 gives 1125 (1152 capped) and 1126 stays 1126.
std::uint64_t ZSetScoreIndex::Block::capacity_for(std::uint64_t wanted, std::uint64_t t) noexcept {
    if (wanted <= 16) return 16;
    if (wanted <= 64) return 64;
    if (wanted <= t) return t;
    if (wanted > 2 * t + 1) return wanted;
    if (wanted >= 2 * t) return 2 * t + 1;
    const std::uint64_t r = (wanted + 63) & ~std::uint64_t{63};
    return std::min(2 * t + 1, r);
}
// Also shrinks: records past the new capacity are dropped, so wanted must be at least count to
// keep them all.
void ZSetScoreIndex::Block::reallocate(std::uint64_t wanted) {
    const std::uint64_t cap = capacity_for(wanted, target);
    if (cap > 0xFFFFFFFFull) throw std::length_error("zset score block too large");
    const unsigned rb = record_bytes();
    if (cap > capacity) detail::charge_active_budget((cap - capacity) * rb);
    char* fresh = new char[cap * rb];
    const std::uint64_t keep = std::min<std::uint64_t>(count, cap);
    if (keep > 0) std::memcpy(fresh, records, keep * rb);
    delete[] base();
    records = fresh;
    head = 0;
    capacity = static_cast<std::uint32_t>(cap);
    count = static_cast<std::uint32_t>(keep);
}
void ZSetScoreIndex::Block::widen(ScoreWidth w, std::uint64_t wanted) {
    const std::uint64_t cap = wanted > capacity ? capacity_for(wanted, target) : capacity;
    if (cap > 0xFFFFFFFFull) throw std::length_error("zset score block too large");
    const unsigned new_rb = record_bytes(w);
    const std::uint64_t held = std::uint64_t{capacity} * record_bytes();
    // Going from i16 to f64 at 64 slots charges 64 * 16 - 64 * 10 = 384 bytes.
    if (cap * new_rb > held) detail::charge_active_budget(cap * new_rb - held);
    char* fresh = new char[cap * new_rb];
    // Record sizes differ, so each record is decoded and rewritten. at() and the base() below
    // still need the old width and head, which therefore change only afterwards.
    for (std::uint64_t i = 0; i < count; ++i) {
        const ZSetScoreEntry e = at(i);
        char* rec = fresh + i * new_rb;
        detail::write_score_at(rec, w, e.score);
        detail::store_unaligned<std::uint32_t>(rec + score_bytes(w), e.member_id);
        detail::store_unaligned<std::uint32_t>(rec + score_bytes(w) + 4, e.prefix);
    }
    delete[] base();
    records = fresh;
    head = 0;
    width = w;
    capacity = static_cast<std::uint32_t>(cap);
}
// First record with a score not below x, or count when there is none. For scores 1, 3, 3, 5 and x
// 3 this gives 1 and upper_bound_score 3, so the two bracket the records equal to x.
std::uint64_t ZSetScoreIndex::Block::lower_bound_score(double x) const noexcept {
    std::uint64_t lo = 0, hi = count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (x > read_score(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
std::uint64_t ZSetScoreIndex::Block::upper_bound_score(double x) const noexcept {
    std::uint64_t lo = 0, hi = count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (!(x < read_score(mid)))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace skelda::core
