// Incremental compaction of HashStorage: one victim chunk per cycle, in steps of bounded work.
// Only the victim and the active chunk are touched; field ids never change.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "foundation/page_block.h"
#include "foundation/simd.h"
#include "types/hash/hash_storage.h"

namespace skelda::core {
namespace {

// Scratch of the engine, reused between steps so a step allocates nothing once warm. Not
// charged: it is built before any byte moves, so a std::bad_alloc leaves the storage as it was.
struct CompactionScratch {
    // Staging buffer of densify_chunk: the live bytes are gathered here before they overwrite the
    // chunk they came from.
    std::vector<char> bytes;
    // One run of live bytes; its offset in the buffer is also its offset in the chunk once the
    // buffer is copied back.
    struct Piece {
        std::uint32_t id;
        std::uint32_t offset;
        std::uint8_t kind;  // 0 whole, 1 field, 2 value
    };
    std::vector<Piece> pieces;
    std::vector<HashStorage::DonorItem> items;
    std::vector<HashStorage::DonorItem> candidates;
    std::vector<HashStorage::DonorItem> chosen;
    // Bitset over sums: bit s is set once some subset of the candidates adds up to s.
    std::vector<std::uint64_t> reach;
    std::vector<std::uint64_t> shifted;
    std::vector<std::uint32_t> parent;
};

// One instance per thread. donate_knapsack passes candidates and chosen from here into
// select_donor_subset, which uses the same instance, so that function must keep to reach, shifted
// and parent.
CompactionScratch& scratch() {
    static thread_local CompactionScratch s;
    return s;
}

// Above either limit select_donor_subset turns greedy. The exact method walks capacity / 64 + 1
// words per candidate and keeps four bytes per possible sum, so at this capacity the parent table
// takes about 1 MiB.
constexpr std::uint64_t kExactCapacityLimit = 262144;
constexpr std::uint64_t kExactCandidateLimit = 8192;

// Adds the time of its own scope to a running total when it is destroyed. The scope must close
// before compaction_report copies the totals, which is why compact_step wraps timers in inner
// blocks.
class PhaseTimer {
public:
    explicit PhaseTimer(std::uint64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~PhaseTimer() {
        const auto d = std::chrono::steady_clock::now() - start_;
        total_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    std::uint64_t& total_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Clears the cycle's state but leaves the four phase times alone, so those keep adding up over
// cycles.
void HashStorage::reset_compaction() noexcept {
    compaction_state = CompactionState::idle;
    victim_chunk = kNoChunk;
    candidate_cursor = 0;
    candidate_end = 0;
    victim_dead = 0;
    victim_used = 1;
    fields_total = 0;
    fields_scanned = 0;
    relocated_fields = 0;
    relocated_bytes = 0;
    tail_cursor = 0;
    tail_chunk = kNoChunk;
    revisit_count = 0;
}

// The cursor and the revisit list make sense for one active chunk only, so both start over
// whenever another chunk becomes active.
void HashStorage::restart_tail_scan() noexcept {
    tail_cursor = 0;
    tail_chunk = active_chunk;
    revisit_count = 0;
    fields_total = count();
    fields_scanned = 0;
}

// Tells a running tail scan that the bytes of `id` were rewritten, since they may now lie in the
// active chunk behind the cursor.
void HashStorage::note_rewritten(std::uint64_t id) noexcept {
    // Knapsack mode scans the tail greedily after its pass too, so it keeps the same books.
    if (compaction_state != CompactionState::donating) return;
    if (tail_chunk != active_chunk) {
        restart_tail_scan();
        return;
    }
    // Ids at or past the cursor will be reached anyway. When the list is full the id is dropped,
    // and its bytes simply stay where they are unless the scan restarts.
    if (id >= tail_cursor || revisit_count == revisit_ids.size()) return;
    for (std::uint8_t i = 0; i < revisit_count; ++i) {
        if (revisit_ids[i] == id) return;
    }
    revisit_ids[revisit_count++] = static_cast<std::uint32_t>(id);
}

// Removes the last chunk, which must be the active one and hold no live byte; both callers check
// that first. The chunk before it becomes active, and that may be the cycle's victim.
void HashStorage::drop_active_chunk() noexcept {
    const ChunkUsage c = chunk_usage.back();
    allocated_bytes -= c.capacity;
    appended_bytes -= c.used;
    dead_bytes -= c.dead;
    chunks.pop_back();
    chunk_usage.pop_back();
    if (chunks.empty()) {
        active_chunk = kNoChunk;
        active_used = 0;
    } else {
        active_chunk = static_cast<std::uint32_t>(chunks.size() - 1);
        active_used = chunk_usage.back().used;
    }
}

// Scan progress is reported as zero outside the densifying, donating and settling phases, and
// remaining candidates as zero outside selection.
HashStorage::CompactionStepResult HashStorage::compaction_report() const noexcept {
    CompactionStepResult r;
    r.state = static_cast<std::uint8_t>(compaction_state);
    r.victim_chunk = victim_chunk;
    const bool phase = compaction_state == CompactionState::densifying ||
                       compaction_state == CompactionState::donating ||
                       compaction_state == CompactionState::settling;
    r.fields_total = phase ? fields_total : 0;
    r.fields_scanned = phase ? fields_scanned : 0;
    r.candidates_remaining =
        compaction_state == CompactionState::selecting ? candidate_end - candidate_cursor : 0;
    r.relocated_fields = relocated_fields;
    r.relocated_bytes = relocated_bytes;
    r.selection_ns = selection_ns;
    r.densify_ns = densify_ns;
    r.donor_ns = donor_ns;
    r.tail_settle_ns = tail_settle_ns;
    return r;
}

// Writes the field and value back to back at the chunk's end and returns the encoded position. The
// room is not checked here: the caller must have compared used plus length with capacity.
std::uint32_t HashStorage::append_into_chunk(std::uint32_t chunk, std::string_view field,
                                             std::string_view value) {
    ChunkUsage& c = chunk_usage[chunk];
    const std::uint64_t n = field.size() + value.size();
    if (n == 0) return encode_offset(chunk, c.used);
    // Another holder still reads this block, so the append goes to a private copy. The copy is
    // made before any counter changes, so a failed allocation leaves the books intact.
    if (chunks[chunk].use_count() != 1) {
        chunks[chunk] = grow_page_block(chunks[chunk], c.used, c.capacity);
        c.frozen = false;
    }
    const std::uint32_t p = encode_offset(chunk, c.used);
    char* dst = chunks[chunk].get() + c.used;
    if (!field.empty()) std::memcpy(dst, field.data(), field.size());
    if (!value.empty()) std::memcpy(dst + field.size(), value.data(), value.size());
    c.used += n;
    appended_bytes += n;
    if (chunk == active_chunk) active_used = c.used;
    return p;
}

// Slides the live bytes of one chunk to its front and returns the number of fields scanned, or 0
// when no scan was needed. With 100 bytes used and 30 dead, used becomes 70 and dead 0. Capacity
// and allocated_bytes stay the same: this makes room in the chunk and returns no memory.
std::uint64_t HashStorage::densify_chunk(std::uint32_t chunk) {
    ChunkUsage& c = chunk_usage[chunk];
    const std::uint64_t d = c.dead, u = c.used, live = u - d;
    if (d == 0) {
        if (chunk == active_chunk) active_used = u;
        return 0;
    }
    // With no live byte left nothing has to be copied or re-pointed, so resetting the counters is
    // enough. The block itself is not written, even if it is shared.
    if (live == 0) {
        appended_bytes -= u;
        dead_bytes -= d;
        c.used = 0;
        c.dead = 0;
        if (chunk == active_chunk) active_used = 0;
        return 0;
    }
    CompactionScratch& sc = scratch();
    // The pieces found below must add up to exactly `live`, because copy does not check the
    // buffer's end; this rests on exact dead-byte accounting.
    sc.bytes.resize(live);
    sc.pieces.clear();
    const std::uint64_t n = count();
    std::uint64_t at_offset = 0;
    auto copy = [&](std::uint64_t id, std::uint32_t from, std::uint64_t len, std::uint8_t kind) {
        std::memcpy(sc.bytes.data() + at_offset, at(from), len);
        sc.pieces.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(at_offset), kind});
        at_offset += len;
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::uint64_t fl = field_lengths[id], vl = value_lengths[id];
        const std::uint32_t r = relocated(id);
        const bool field_here = fl != 0 && (field_offsets[id] >> chunk_shift) == chunk;
        // A value without a relocation entry is located right behind its field, so the two must
        // move as one run to stay adjacent.
        if (field_here && r == kNoPosition && vl != 0) {
            copy(id, field_offsets[id], fl + vl, 0);
            continue;
        }
        if (field_here) copy(id, field_offsets[id], fl, 1);
        // A value travels alone when it has its own relocation entry or when no field bytes lie in
        // this chunk, as with an empty field. Its new place is then recorded as a relocation.
        if (vl != 0 && (r != kNoPosition || !field_here)) {
            const std::uint32_t q = value_offset(id);
            if ((q >> chunk_shift) == chunk) copy(id, q, vl, 2);
        }
    }
    // Relocation blocks are the only charge: taken before the chunk changes.
    for (const auto& piece : sc.pieces) {
        if (piece.kind == 2) ensure_relocation_block(piece.id);
    }
    // A shared block must keep its old bytes for the other holder. The replacement needs no copy
    // of them, since everything live is already in the scratch buffer, and it is allocated before
    // any offset changes.
    if (chunks[chunk].use_count() != 1) {
        chunks[chunk] = alloc_replacement_page_block(chunks[chunk], c.capacity);
        c.frozen = false;
    }
    std::memcpy(chunks[chunk].get(), sc.bytes.data(), live);
    // A piece's offset is smaller than the chunk size, so OR works as addition. If chunk_shift
    // were 20, chunk 3 and offset 70 would give 3145728 + 70 = 3145798.
    const std::uint32_t base = static_cast<std::uint32_t>(std::uint64_t{chunk} << chunk_shift);
    for (const auto& piece : sc.pieces) {
        const std::uint32_t p = base | piece.offset;
        if (piece.kind == 0) {
            field_offsets[piece.id] = p;
            clear_relocated_value_offset(piece.id);
        } else if (piece.kind == 1) {
            field_offsets[piece.id] = p;
        } else {
            (*relocations[piece.id >> 6])[piece.id & 63] = p;
        }
    }
    appended_bytes -= d;
    dead_bytes -= d;
    c.used = live;
    c.dead = 0;
    if (chunk == active_chunk) active_used = live;
    return n;
}

// Lists the live bytes of the active chunk as movable items, splitting them as densify_chunk does.
// A field whose relocated value is also in this chunk yields two items, one for each part.
void HashStorage::collect_donor_items(std::vector<DonorItem>& items) const {
    items.clear();
    if (active_chunk == kNoChunk) return;
    const std::uint64_t n = count();
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::uint64_t fl = field_lengths[id], vl = value_lengths[id];
        const std::uint32_t r = relocated(id);
        const auto fid = static_cast<std::uint32_t>(id);
        const bool field_here = fl != 0 && (field_offsets[id] >> chunk_shift) == active_chunk;
        if (field_here && r == kNoPosition && vl != 0) {
            items.push_back({fid, fl + vl, true, true, true});
            continue;
        }
        if (field_here) items.push_back({fid, fl, true, false, false});
        if (vl != 0 && (value_offset(id) >> chunk_shift) == active_chunk &&
            (r != kNoPosition || !field_here)) {
            items.push_back({fid, vl, false, true, false});
        }
    }
}

// Moves one item from the active chunk to the victim and returns its size, or 0 if nothing moved.
// The item is checked against the current offsets and lengths first, so a stale one is refused.
// The victim must not be the active chunk.
std::uint64_t HashStorage::move_donor_item(std::uint32_t victim, const DonorItem& item) {
    if (active_chunk == kNoChunk || item.field_id >= count()) return 0;
    const std::uint64_t id = item.field_id;
    const std::uint64_t fl = field_lengths[id], vl = value_lengths[id];
    const std::uint32_t r = relocated(id);
    const bool field_here = fl != 0 && (field_offsets[id] >> chunk_shift) == active_chunk;
    const bool value_here = vl != 0 && (value_offset(id) >> chunk_shift) == active_chunk;
    enum { none, whole, field_only, value_only } kind = none;
    if (item.whole && item.moves_field && item.moves_value) {
        if (field_here && r == kNoPosition && vl != 0 && item.bytes == fl + vl) kind = whole;
    } else if (item.moves_field && !item.moves_value && !item.whole) {
        // A field may go alone only if its value is empty or has its own relocation entry;
        // otherwise the value would no longer be found behind it.
        if (field_here && (r != kNoPosition || vl == 0) && item.bytes == fl) kind = field_only;
    } else if (item.moves_value && !item.moves_field && !item.whole) {
        if (value_here && (r != kNoPosition || !field_here) && item.bytes == vl) kind = value_only;
    }
    if (kind == none) return 0;
    const ChunkUsage& v = chunk_usage[victim];
    if (v.used + item.bytes > v.capacity) return 0;
    if (kind == whole) {
        const std::uint32_t from = field_offsets[id];
        // The copy comes first because it can throw. The old bytes are declared dead and the
        // offset is switched only once the new copy exists.
        const std::uint32_t p = append_into_chunk(victim, {at(from), fl}, {at(from) + fl, vl});
        add_dead(from, fl);
        add_dead(from + static_cast<std::uint32_t>(fl), vl);
        field_offsets[id] = p;
        clear_relocated_value_offset(id);
    } else if (kind == field_only) {
        const std::uint32_t from = field_offsets[id];
        const std::uint32_t p = append_into_chunk(victim, {at(from), fl}, {});
        add_dead(from, fl);
        field_offsets[id] = p;
    } else {
        // The relocation block is obtained before the append, so failing to get it leaves no
        // orphaned bytes in the victim.
        RelocationBlock& block = ensure_relocation_block(id);
        const std::uint32_t from = value_offset(id);
        const std::uint32_t p = append_into_chunk(victim, {}, {at(from), vl});
        add_dead(from, vl);
        block[id & 63] = p;
    }
    // This counts items rather than distinct fields: a field and its value moved separately add 2.
    ++relocated_fields;
    relocated_bytes += item.bytes;
    return item.bytes;
}

// Densifies the active chunk, drops it if it turns out empty and goes on with the chunk before it,
// then fits the capacity of the one that remains. Returns the bytes given back and adds the effort
// to `work`.
std::uint64_t HashStorage::settle_active_tail(std::uint64_t& work) {
    std::uint64_t released = 0;
    while (active_chunk != kNoChunk) {
        // A pass without a scan still costs one unit, so dropping a run of empty chunks shows up
        // in the work count.
        work += std::max<std::uint64_t>(densify_chunk(active_chunk), 1);
        if (chunk_usage[active_chunk].used != 0) break;
        released += chunk_usage[active_chunk].capacity;
        drop_active_chunk();
    }
    if (active_chunk == kNoChunk) return released;
    ChunkUsage& c = chunk_usage[active_chunk];
    // The wanted capacity is the allocation size for the used bytes, at least 64 and at most
    // chunk_bytes, so a nearly empty tail keeps a little room.
    const std::uint64_t target =
        std::min(std::max<std::uint64_t>(64, page_block_alloc_bytes(c.used)), chunk_bytes);
    std::uint64_t size = 0;
    if (c.capacity > target) {
        size = target;
    } else if (c.frozen || chunks[active_chunk].use_count() != 1) {
        size = c.capacity;
    } else {
        return released;
    }
    chunks[active_chunk] = grow_page_block(chunks[active_chunk], c.used, size);
    const std::uint64_t cap = page_block_alloc_bytes(size);
    allocated_bytes = allocated_bytes - c.capacity + cap;
    // Rounding can make the new capacity equal to or larger than the old one; only a real
    // reduction counts as released.
    if (cap < c.capacity) released += c.capacity - cap;
    c.capacity = cap;
    c.frozen = false;
    return released;
}

// Picks items whose sizes add up to as much as possible without exceeding capacity. Beyond the
// limits it takes the largest first, which can do worse: for capacity 10 and sizes 6, 5, 5 greedy
// stops at 6, while the exact method finds 5 + 5.
void HashStorage::select_donor_subset(const std::vector<DonorItem>& candidates, std::uint64_t capacity,
                                      std::vector<DonorItem>& chosen) {
    chosen.clear();
    if (candidates.empty() || capacity == 0) return;
    CompactionScratch& sc = scratch();
    if (capacity > kExactCapacityLimit || candidates.size() > kExactCandidateLimit) {
        chosen = candidates;
        std::sort(chosen.begin(), chosen.end(),
                  [](const DonorItem& a, const DonorItem& b) { return a.bytes > b.bytes; });
        std::uint64_t left = capacity;
        std::size_t kept = 0;
        // Compacts the vector in place: `kept` cannot pass the element being read, so no unread
        // item is overwritten.
        for (const DonorItem& item : chosen) {
            if (item.bytes <= left) {
                left -= item.bytes;
                chosen[kept++] = item;
            }
        }
        chosen.resize(kept);
        return;
    }
    // Exact subset sum over sums 0..capacity; parent[s] is the candidate that first reached s.
    const std::size_t words = static_cast<std::size_t>(capacity / 64 + 1);
    // Cuts off sums above capacity in the last word. Capacity 100 needs two words, and 100 % 64 =
    // 36, so the mask keeps the low 37 bits, sums 64 to 100. Remainder 63 has its own case because
    // shifting by 64 is undefined.
    const std::uint64_t tail_mask =
        (capacity % 64) == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (capacity % 64 + 1)) - 1;
    sc.reach.assign(words, 0);
    sc.shifted.resize(words);
    // Old contents may remain here: an entry is read only for a sum reached in this run, and it
    // was written when that sum first appeared.
    sc.parent.resize(static_cast<std::size_t>(capacity + 1));
    sc.reach[0] = 1;
    const auto& simd = simd::detail::dispatch();
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const std::uint64_t s = candidates[k].bytes;
        // Adding s to every reachable sum is a left shift of the bitset by s bits. For s = 70 that
        // is one whole word and 6 bits.
        const std::size_t ws = static_cast<std::size_t>(s / 64);
        const unsigned bs = static_cast<unsigned>(s % 64);
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t w = 0;
            if (i >= ws) {
                w = sc.reach[i - ws] << bs;
                // The guard on bs avoids a shift by 64, which is undefined.
                if (bs != 0 && i > ws) w |= sc.reach[i - ws - 1] >> (64 - bs);
            }
            sc.shifted[i] = w;
        }
        sc.shifted[words - 1] &= tail_mask;
        for (std::size_t i = 0; i < words; ++i) {
            // New sums are recorded before reach takes them in, and the shift was computed from
            // the old reach, so one candidate cannot be counted twice within a sum.
            std::uint64_t fresh = sc.shifted[i] & ~sc.reach[i];
            while (fresh != 0) {
                const unsigned b = static_cast<unsigned>(std::countr_zero(fresh));
                sc.parent[i * 64 + b] = static_cast<std::uint32_t>(k);
                fresh &= fresh - 1;
            }
        }
        simd.or_u64_words(sc.reach.data(), sc.shifted.data(), words);
    }
    std::uint64_t best = 0;
    // The highest set bit is the best sum; bit 0 is set from the start, so the search finds
    // something.
    for (std::size_t i = words; i-- > 0;) {
        if (sc.reach[i] != 0) {
            best = i * 64 + 63 - static_cast<unsigned>(std::countl_zero(sc.reach[i]));
            break;
        }
    }
    // Walks back from the best sum. For sizes 6, 5, 5 and capacity 10, sum 10 was first reached by
    // the third item and the remaining 5 by the second. What remains was reachable before the
    // current item was considered, so no item is chosen twice.
    while (best != 0) {
        const DonorItem& item = candidates[sc.parent[best]];
        chosen.push_back(item);
        best -= item.bytes;
    }
}

// Makes one pass over all fields and moves the subset that best fills the smaller of room and
// allowance. The full field count is charged as work, whatever the budget.
void HashStorage::donate_knapsack(std::uint32_t victim, std::uint64_t room, std::uint64_t allowance,
                                  CompactionStepResult& r) {
    if (allowance == 0 || active_chunk == kNoChunk) return;
    CompactionScratch& sc = scratch();
    collect_donor_items(sc.items);
    r.work_done += count();
    fields_total = count();
    // A nonzero count here also tells compact_step that this scan has begun, so the next donation
    // is greedy even if this pass moved nothing.
    fields_scanned = count();
    const std::uint64_t capacity = std::min(room, allowance);
    sc.candidates.clear();
    for (const DonorItem& item : sc.items) {
        if (item.bytes >= 1 && item.bytes <= capacity) sc.candidates.push_back(item);
    }
    select_donor_subset(sc.candidates, capacity, sc.chosen);
    std::uint64_t moved = 0;
    for (const DonorItem& item : sc.chosen) {
        if (moved > 0 && item.bytes > allowance - moved) break;
        const std::uint64_t n = move_donor_item(victim, item);
        moved += n;
        r.bytes_moved += n;
    }
}

// Visits fields one by one and moves what fits until the budget, the allowance, the victim's room
// or the scan runs out. The position is kept between calls, so a later step carries on from there.
void HashStorage::donate_from_tail_greedy(std::uint32_t victim, std::uint64_t& room, std::uint64_t allowance,
                                          std::uint64_t work_budget, CompactionStepResult& r) {
    if (tail_chunk != active_chunk) restart_tail_scan();
    std::uint64_t moved = 0;
    const ChunkUsage& v = chunk_usage[victim];
    while (r.work_done < work_budget) {
        std::uint64_t id = 0;
        bool from_revisit = false;
        // Rewritten fields behind the cursor go first; the forward scan resumes when that list is
        // empty.
        if (revisit_count != 0) {
            id = revisit_ids[--revisit_count];
            from_revisit = true;
        } else if (tail_cursor < count()) {
            id = tail_cursor++;
        } else {
            return;  // the scan is complete
        }
        ++r.work_done;
        fields_total = count();
        fields_scanned = tail_cursor;
        // A queued id may have disappeared since, and the active chunk may be gone; such a visit
        // still costs its unit of work.
        if (id >= count() || active_chunk == kNoChunk) continue;
        DonorItem items[2];
        int n_items = 0;
        const std::uint64_t fl = field_lengths[id], vl = value_lengths[id];
        const std::uint32_t rel = relocated(id);
        const auto fid = static_cast<std::uint32_t>(id);
        const bool field_here = fl != 0 && (field_offsets[id] >> chunk_shift) == active_chunk;
        const bool value_here = vl != 0 && (value_offset(id) >> chunk_shift) == active_chunk;
        if (field_here && value_here && rel == kNoPosition) {
            items[n_items++] = {fid, fl + vl, true, true, true};
        } else {
            if (field_here) items[n_items++] = {fid, fl, true, false, false};
            if (value_here) items[n_items++] = {fid, vl, false, true, false};
        }
        // Called when the allowance stops the scan at a field that may still have bytes here. An
        // id from the revisit list returns to the slot it just left, so the list cannot overflow;
        // otherwise the cursor steps back to it.
        auto requeue = [&] {
            const bool still_here =
                (field_lengths[id] != 0 && (field_offsets[id] >> chunk_shift) == active_chunk) ||
                (value_lengths[id] != 0 && (value_offset(id) >> chunk_shift) == active_chunk);
            if (!still_here) return;
            if (from_revisit) {
                revisit_ids[revisit_count++] = fid;
            } else {
                tail_cursor = id;
                fields_scanned = id;
            }
        };
        for (int i = 0; i < n_items; ++i) {
            const DonorItem& item = items[i];
            // An item too large for the remaining room is passed over, as smaller ones further on
            // may still fit.
            if (item.bytes == 0 || item.bytes > room) continue;
            // The first item of a call is exempt from the allowance. Otherwise a value larger than
            // the allowance would stop the scan at the same field on every call.
            if (moved > 0 && item.bytes > allowance - moved) {
                requeue();
                return;
            }
            const std::uint64_t m = move_donor_item(victim, item);
            if (m == 0) continue;
            moved += m;
            r.bytes_moved += m;
            room -= m;
            if (moved >= allowance) {
                requeue();
                return;
            }
        }
        if (room == 0 || v.used == v.capacity) return;
    }
}

// Advances the cycle through selecting, densifying, donating and settling until the budget or the
// allowance is spent; the state lives in the storage, so the next call resumes it. The budget is
// checked between steps and not within them: with a budget of 100 and 5000 fields, densifying can
// charge 5000 at once, and donation then waits for the next call.
HashStorage::CompactionStepResult HashStorage::compact_step(std::uint64_t work_budget,
                                                            std::uint64_t byte_allowance) {
    CompactionStepResult r;
    // Copies the storage's progress into the result and leaves this call's own counts, such as
    // bytes_moved and work_done, as they are.
    auto finish = [&] {
        const CompactionStepResult s = compaction_report();
        r.state = s.state;
        r.victim_chunk = s.victim_chunk;
        r.fields_total = s.fields_total;
        r.fields_scanned = s.fields_scanned;
        r.candidates_remaining = s.candidates_remaining;
        r.relocated_fields = s.relocated_fields;
        r.relocated_bytes = s.relocated_bytes;
        r.selection_ns = s.selection_ns;
        r.densify_ns = s.densify_ns;
        r.donor_ns = s.donor_ns;
        r.tail_settle_ns = s.tail_settle_ns;
        return r;
    };
    // The reset comes before the report, so the final result shows an idle state, no victim and
    // zero relocation counts.
    auto end_cycle = [&] {
        reset_compaction();
        r.finished = true;
        return finish();
    };
    if (detail::arena_compaction_suspended() || work_budget == 0) return finish();
    if (compaction_state == CompactionState::idle) {
        reset_compaction();
        compaction_state = CompactionState::selecting;
        // The range is fixed when the cycle starts, so chunks opened later wait for the next
        // cycle.
        candidate_end = chunks.size();
        r.started = true;
    }
    while (r.work_done < work_budget) {
        switch (compaction_state) {
            case CompactionState::idle: return finish();
            case CompactionState::selecting: {
                PhaseTimer timer(selection_ns);
                if (candidate_cursor < candidate_end) {
                    const std::uint64_t c = candidate_cursor++;
                    ++r.work_done;
                    // Chunks may have been dropped between two calls, leaving the fixed range
                    // longer than the vector.
                    if (c < chunk_usage.size()) consider_victim(static_cast<std::uint32_t>(c));
                } else if (victim_chunk == kNoChunk || victim_chunk >= chunks.size()) {
                    reset_compaction();
                    r.finished = true;
                } else {
                    compaction_state = CompactionState::densifying;
                    fields_total = count();
                    fields_scanned = 0;
                }
                break;
            }
            case CompactionState::densifying:
                if (victim_chunk >= chunks.size()) return end_cycle();
                // Donors come from the active chunk, so when that is the victim there is nothing
                // to donate and settling does all the work.
                if (victim_chunk == active_chunk) {
                    {
                        PhaseTimer timer(tail_settle_ns);
                        r.bytes_released += settle_active_tail(r.work_done);
                    }
                    return end_cycle();
                }
                {
                    PhaseTimer timer(densify_ns);
                    r.work_done += densify_chunk(victim_chunk);
                }
                // The phase changes only after densify_chunk has returned, so an exception leaves
                // the cycle in densifying.
                compaction_state = CompactionState::donating;
                restart_tail_scan();
                break;
            case CompactionState::donating: {
                const std::uint32_t v = victim_chunk;
                // Donation needs a victim with free room and a different active chunk to take
                // from; lacking either, the cycle settles.
                if (chunks.empty() || v >= chunks.size() || active_chunk == v ||
                    chunk_usage[v].capacity == chunk_usage[v].used) {
                    compaction_state = CompactionState::settling;
                    break;
                }
                if (r.bytes_moved >= byte_allowance) return finish();
                {
                    PhaseTimer timer(donor_ns);
                    std::uint64_t room = chunk_usage[v].capacity - chunk_usage[v].used;
                    const std::uint64_t allowance = byte_allowance - r.bytes_moved;
                    // Knapsack mode makes the cycle's first donation a knapsack pass (the best
                    // fill of one allowance) and fills the rest of the victim's room with the
                    // greedy scan, a bounded step each as in greedy mode. A pass costs the whole
                    // field count, so there is no second one once the first has moved anything:
                    // a tail that a write reopens and a donation empties again would otherwise
                    // pay a pass per write.
                    const bool scan_begun = tail_cursor != 0 || revisit_count != 0 || fields_scanned != 0;
                    if (knapsack && relocated_fields == 0 && !scan_begun) {
                        donate_knapsack(v, room, allowance, r);
                    } else {
                        donate_from_tail_greedy(v, room, allowance, work_budget, r);
                    }
                }
                // The donor has no live byte left, so its whole capacity can go. If the chunk
                // before it is the victim, there are no more donors; otherwise the scan starts
                // over, because fields already passed may lie in the new active chunk.
                if (active_chunk != kNoChunk && active_chunk != v &&
                    chunk_usage[active_chunk].used == chunk_usage[active_chunk].dead) {
                    r.bytes_released += chunk_usage[active_chunk].capacity;
                    drop_active_chunk();
                    if (active_chunk == v) {
                        compaction_state = CompactionState::settling;
                    } else {
                        restart_tail_scan();
                    }
                } else if ((tail_cursor >= count() && revisit_count == 0) ||
                           chunk_usage[v].used == chunk_usage[v].capacity) {
                    // Also after a knapsack pass the cycle goes on donating until the scan is
                    // complete or the victim is full: settling after one allowance would leave the
                    // room densifying freed empty while appends open new chunks.
                    compaction_state = CompactionState::settling;
                }
                // Leaves even if the phase has just become settling, which then runs in the next
                // call.
                if (r.bytes_moved >= byte_allowance) return finish();
                break;
            }
            case CompactionState::settling: {
                PhaseTimer timer(tail_settle_ns);
                r.bytes_released += settle_active_tail(r.work_done);
            }
                return end_cycle();
        }
        if (r.finished) return finish();
    }
    return finish();
}

// Keeps the better of the current victim and chunk c. Wholly dead chunks outside the active one
// come first, then partly dead ones by their share of dead bytes. The active chunk is a last
// resort: it is taken when no victim is set, and a partly dead one gives way to the next chunk
// with dead bytes.
void HashStorage::consider_victim(std::uint32_t c) noexcept {
    const std::uint64_t dc = chunk_usage[c].dead, uc = chunk_usage[c].used;
    if (dc == 0) return;
    bool replace = false;
    if (victim_chunk == kNoChunk) {
        replace = true;
    } else {
        const std::uint64_t dv = victim_dead, uv = victim_used;
        const bool v_whole = dv == uv, c_whole = dc == uc;
        const bool v_active = victim_chunk == active_chunk, c_active = c == active_chunk;
        if (v_whole && v_active) {
            // A wholly dead active chunk yields only to another wholly dead one with at least as
            // many dead bytes.
            replace = c_whole && dc >= dv;
        } else if (v_whole) {
            replace = c_whole && !c_active && dc > dv;
        } else if (v_active) {
            replace = true;
        } else if (c_whole && !c_active) {
            replace = true;
        } else if (!c_active) {
            // Compares the shares dc/uc and dv/uv without dividing. For 30 of 100 against a victim
            // with 20 of 50, 1500 is less than 2000 and the victim stays. For 40 of 100 both
            // products are 2000, and the larger dead count wins.
            const std::uint64_t lhs = dc * uv, rhs = uc * dv;
            replace = lhs > rhs || (lhs == rhs && dc > dv);
        }
    }
    if (replace) {
        victim_chunk = c;
        // The counts are remembered as they were when the chunk was examined, so later comparisons
        // do not see writes made between steps.
        victim_dead = dc;
        victim_used = uc;
    }
}

}  // namespace skelda::core
