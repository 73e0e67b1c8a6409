/*
 * Stores the fields and values of a hash as bytes appended to chunks, with columns indexed by
 * field id that tell where each record lies and how long its parts are. A new record has its value
 * right behind its field; a value that outgrows its place is appended again, and its new position
 * goes into a relocation block shared by 64 ids. Bytes given up are only counted as dead in their
 * chunk. Removing a field takes mark_dead() first and then move_last_into() or pop_back(), because
 * the first reads columns that the others overwrite or drop.
 */
#include "types/hash/hash_storage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {

// Unusable settings are replaced, not reported: the chunk size must be a power of two from 128 KiB
// to 2 GiB, else it becomes 2 MiB, and a growth factor must exceed 1. A power of two lets a shift
// and a mask split a position into chunk and offset.
HashStorage::HashStorage(std::uint64_t chunk_size, double growth_factor, bool knapsack_mode,
                         StringEncodingOptions enc)
    : knapsack(knapsack_mode), encoding(enc) {
    const bool usable = chunk_size >= 131072 && chunk_size <= (std::uint64_t{1} << 31) &&
                        (chunk_size & (chunk_size - 1)) == 0;
    chunk_bytes = usable ? chunk_size : 2097152;
    chunk_shift = static_cast<std::uint64_t>(std::countr_zero(chunk_bytes));
    offset_mask = chunk_bytes - 1;
    growth = growth_factor > 1.0 ? growth_factor : 1.189207115002721;
}

// Packs chunk number and offset into 32 bits. With 2 MiB chunks the shift is 21, so chunk 3,
// offset 100 gives 3 * 2097152 + 100 = 6291556. The all-ones value is refused as a position.
std::uint32_t HashStorage::encode_offset(std::uint64_t chunk, std::uint64_t offset) const {
    if (chunk > (0xFFFFFFFFull >> chunk_shift) || offset > chunk_bytes)
        throw std::length_error(kHashArenaExhausted);
    const std::uint64_t p = (chunk << chunk_shift) | offset;
    if (p >= 0xFFFFFFFFull) throw std::length_error(kHashArenaExhausted);
    return static_cast<std::uint32_t>(p);
}

// Writes field and value as one piece that is never split over two chunks, and returns its
// position. A null `value` appends the field alone.
std::uint32_t HashStorage::append_bytes(std::string_view field, const EncodedString* value) {
    if (field.size() > 65535) throw std::length_error(kHashStorageFieldTooLarge);
    const std::uint64_t vl = value == nullptr ? 0 : value->encoded_size();
    const std::uint64_t l = field.size() + vl;
    // Nothing to store, so no chunk is opened; the position returned may then name no existing
    // chunk, and users must test the length first.
    if (l == 0) return active_chunk == kNoChunk ? 0 : encode_offset(active_chunk, active_used);
    if (active_chunk == kNoChunk || active_used + l > chunk_bytes) {
        const std::uint64_t next = active_chunk == kNoChunk ? 0 : std::uint64_t{active_chunk} + 1;
        if (next > (0xFFFFFFFFull >> chunk_shift)) throw std::length_error(kHashArenaExhausted);
        // Both columns get room before the block is allocated, so that a failure cannot leave them
        // with different lengths.
        reserve_memory_vector_for_push(chunks, 4);
        reserve_memory_vector_for_push(chunk_usage, 4);
        // A chunk starts just large enough for its first record (at least 64 bytes) and grows
        // later, so a small hash does not pay for a full chunk.
        const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(l, 64), chunk_bytes);
        PageBlock block = alloc_page_block(want);
        const std::uint64_t cap = page_block_alloc_bytes(want);
        chunks.push_back(std::move(block));
        chunk_usage.push_back(ChunkUsage{cap, 0, 0, false});
        allocated_bytes += cap;
        active_chunk = static_cast<std::uint32_t>(next);
        active_used = 0;
    }
    ChunkUsage& c = chunk_usage[active_chunk];
    if (c.capacity < active_used + l) {
        std::uint64_t target =
            static_cast<std::uint64_t>(std::floor(static_cast<double>(c.capacity) * growth));
        target = std::max(target, active_used + l);
        if (target <= c.capacity) target = c.capacity + 1;
        const std::uint64_t page = page_bytes();
        if (target >= page) target = (target + page - 1) / page * page;
        // The cap still leaves enough room: a record that would pass chunk_bytes has already
        // opened a new chunk above.
        target = std::min(target, chunk_bytes);
        PageBlock grown = grow_page_block(chunks[active_chunk], active_used, target);
        chunks[active_chunk] = std::move(grown);
        const std::uint64_t cap = page_block_alloc_bytes(target);
        allocated_bytes = allocated_bytes - c.capacity + cap;
        c.capacity = cap;
        c.frozen = false;
    } else if (chunks[active_chunk].use_count() != 1) {
        // Another holder still refers to this block, so the used bytes are copied to a block of
        // the same capacity before anything is written.
        PageBlock copy = grow_page_block(chunks[active_chunk], active_used, c.capacity);
        chunks[active_chunk] = std::move(copy);
        c.frozen = false;
    }
    // Encoded before any byte is counted, so an exhausted position space throws with the used
    // counters unchanged.
    const std::uint32_t p = encode_offset(active_chunk, active_used);
    char* dst = chunks[active_chunk].get() + active_used;
    if (!field.empty()) std::memcpy(dst, field.data(), field.size());
    if (vl != 0) value->write_to(dst + field.size());
    active_used += l;
    c.used += l;
    appended_bytes += l;
    return p;
}

// The capacity of field_offsets stands for all three columns, which are reserved together.
// Reserving here is what lets push_back() extend them after the bytes are written without a
// failure halfway.
void HashStorage::grow_columns(std::uint64_t needed) {
    const std::uint64_t cap = field_offsets.capacity();
    if (needed <= cap) return;
    std::uint64_t target = needed;
    if (cap != 0) {
        std::uint64_t g = static_cast<std::uint64_t>(std::floor(static_cast<double>(cap) * growth));
        // Rounding down can cancel the growth of a small capacity: 4 * 1.19 floors to 4, so 5 is
        // used.
        if (g <= cap) g = cap + 1;
        target = std::max(needed, g);
    }
    constexpr std::uint64_t head = HashIdColumn<std::uint32_t>::kHeadIds;
    std::uint64_t slots = (target + 63) / 64;
    if (target > head) {
        // Past the head the columns grow a segment at a time: reserving ahead there would only
        // have one write populate more at once. The relocation slots (one per 64 ids) keep a
        // growth factor of their own, so that they are not copied every 64 fields.
        target = std::max(needed, head);
        slots = (target + 63) / 64;
        const std::uint64_t held = relocations.capacity();
        if (slots > held) {
            std::uint64_t g = static_cast<std::uint64_t>(std::floor(static_cast<double>(held) * growth));
            if (g <= held) g = held + 1;
            slots = std::max(slots, g);
        }
    }
    field_offsets.reserve(target);
    field_lengths.reserve(target);
    value_lengths.reserve(target);
    reserve_memory_vector(relocations, slots);
}

void HashStorage::reserve_additional(std::uint64_t k) {
    if (k == 0) return;
    // Catches unsigned wraparound of the sum, which would otherwise look like a small request.
    if (count() + k < count()) throw std::length_error(kHashFieldRefsExhausted);
    grow_columns(count() + k);
}

// The field is stored as passed, while the value is encoded here. No value position is recorded,
// since it follows from the field's offset and length until set_value() moves the value.
std::uint32_t HashStorage::push_back(std::string_view field, std::string_view value) {
    const EncodedString encoded(value, encoding, StringCompressionMode::allow);
    const std::uint64_t n = count();
    if (n >= 0xFFFFFFFFull) throw std::length_error(kHashFieldIdsExhausted);
    grow_columns(n + 1);
    const std::uint32_t p = append_bytes(field, &encoded);
    // Capacity was reserved above: nothing below allocates.
    if (n % 64 == 0) relocations.emplace_back();
    field_offsets.push_back(p);
    field_lengths.push_back(static_cast<std::uint16_t>(field.size()));
    value_lengths.push_back(encoded.encoded_size());
    return static_cast<std::uint32_t>(n);
}

// The guard matters because an empty record's position may name a chunk that does not exist.
void HashStorage::add_dead(std::uint32_t position, std::uint64_t n) noexcept {
    if (n == 0) return;
    chunk_usage[position >> chunk_shift].dead += n;
    dead_bytes += n;
}

// An equal value changes nothing, one that is not longer overwrites the old bytes, and a longer
// one is appended and relocated.
void HashStorage::set_value(std::uint64_t id, std::string_view value) {
    const std::uint16_t old_len = value_lengths[id];
    const std::uint32_t q = value_offset(id);
    const std::string_view stored = encoded_value(id);
    const EncodedString encoded(value, encoding, StringCompressionMode::allow);
    if (encoded.equals_encoded(stored)) return;
    const std::uint16_t n = encoded.encoded_size();
    if (n <= old_len) {
        // Shrinking or same length: rewrite in place (a block shared with another holder is
        // never written; chunks are private to this storage).
        if (n != 0) encoded.write_to(chunks[q >> chunk_shift].get() + (q & offset_mask));
        if (n < old_len) {
            // Going from 10 to 6 bytes leaves the 4 bytes from q + 6 on dead.
            add_dead(q + n, old_len - n);
            value_lengths[id] = n;
            note_rewritten(id);
        }
        return;
    }
    // Obtained before the append: if this allocation failed afterwards, the appended bytes would
    // belong to no field and not be counted as dead.
    RelocationBlock& block = ensure_relocation_block(id);
    const std::uint32_t r = append_bytes({}, &encoded);
    if (old_len != 0) add_dead(q, old_len);
    // The upper bits of the id choose the block and the low six the entry: id 130 uses entry 2 of
    // slot 2.
    block[id & 63] = r;
    value_lengths[id] = n;
    note_rewritten(id);
}

HashStorage::RelocationBlock& HashStorage::ensure_relocation_block(std::uint64_t id) {
    std::unique_ptr<RelocationBlock>& slot = relocations[id >> 6];
    if (!slot) {
        detail::charge_active_budget(kRelocationBlockBytes);
        slot = std::make_unique<RelocationBlock>();
        // The other 63 ids of the block are not relocated; left at zero, their entries would read
        // as position 0.
        slot->fill(kNoPosition);
        ++relocation_block_count;
    }
    return *slot;
}

// Frees the block once its last relocated id is cleared, at the cost of scanning its entries.
void HashStorage::clear_relocated_value_offset(std::uint64_t id) noexcept {
    std::unique_ptr<RelocationBlock>& slot = relocations[id >> 6];
    if (!slot || (*slot)[id & 63] == kNoPosition) return;
    (*slot)[id & 63] = kNoPosition;
    for (std::uint32_t e : *slot) {
        if (e != kNoPosition) return;
    }
    slot.reset();
    --relocation_block_count;
}

// Field and value are counted separately because a relocated value can lie in another chunk. Call
// it once per removed record, or the dead bytes are counted twice.
void HashStorage::mark_dead(std::uint64_t id) noexcept {
    add_dead(field_offsets[id], field_lengths[id]);
    add_dead(value_offset(id), value_lengths[id]);
}

// Keeps ids dense by giving the last field the removed id. Only column entries are copied; the
// stored bytes stay where they are.
void HashStorage::move_last_into(std::uint64_t id) noexcept {
    const std::uint64_t last = count() - 1;
    if (id != last) {
        const std::uint32_t r = relocated(last);
        // When the last value is relocated, the block for `id` must already exist: this noexcept
        // path does not allocate one. Otherwise the removed field's own relocation has to go, or
        // the moved field would read its value from there.
        if (r != kNoPosition) {
            (*relocations[id >> 6])[id & 63] = r;
        } else {
            clear_relocated_value_offset(id);
        }
        field_offsets[id] = field_offsets[last];
        field_lengths[id] = field_lengths[last];
        value_lengths[id] = value_lengths[last];
        note_rewritten(id);
    }
    pop_back();
}

void HashStorage::pop_back() noexcept {
    const std::uint64_t id = count() - 1;
    clear_relocated_value_offset(id);
    field_offsets.pop_back();
    field_lengths.pop_back();
    value_lengths.pop_back();
    // Going from 65 to 64 fields empties the second slot, so it is dropped.
    if (count() % 64 == 0) relocations.pop_back();
    // The cursor may not point past the shortened columns: at 100 with 99 fields left, it and both
    // field counts become 99.
    if (compaction_state == CompactionState::donating && !knapsack && tail_cursor > count()) {
        tail_cursor = count();
        fields_total = count();
        fields_scanned = tail_cursor;
    }
}

// Counts capacities, not sizes, since reserved but unused slots occupy memory too.
std::uint64_t HashStorage::allocated_report_bytes() const noexcept {
    return allocated_bytes + 16 * chunks.capacity() + 32 * chunk_usage.capacity() +
           field_offsets.allocated_bytes() + 8 * relocations.capacity() +
           kRelocationBlockBytes * relocation_block_count + field_lengths.allocated_bytes() +
           value_lengths.allocated_bytes();
}

// Holds between complete operations only: after mark_dead() the record is counted dead while its
// columns still list it, so the live sum fails until the id is removed.
void HashStorage::check_invariants() const {
    auto fail = [](const char* what) {
        throw std::logic_error(std::string("HashStorage invariant: ") + what);
    };
    const std::uint64_t n = count();
    if (field_lengths.size() != n || value_lengths.size() != n) fail("(1) columns");
    if (relocations.size() != (n + 63) / 64) fail("(1) relocation slots");
    std::uint64_t blocks = 0;
    for (const auto& r : relocations) blocks += r ? 1 : 0;
    if (blocks != relocation_block_count) fail("(1) relocation block count");
    std::uint64_t used = 0, dead = 0, cap = 0;
    for (const ChunkUsage& c : chunk_usage) {
        used += c.used;
        dead += c.dead;
        cap += c.capacity;
        if (c.used > c.capacity || c.dead > c.used) fail("(2) chunk counters");
    }
    if (used != appended_bytes || dead != dead_bytes || cap != allocated_bytes) fail("(2) sums");
    std::uint64_t live = 0;
    auto inside = [&](std::uint32_t p, std::uint64_t len) {
        if (len == 0) return;
        const std::uint64_t c = p >> chunk_shift, o = p & offset_mask;
        // Compared with the bytes used, not the capacity, so a record reaching into unwritten
        // space is caught.
        if (c >= chunks.size() || o + len > chunk_usage[c].used) fail("(3) record outside its chunk");
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        live += std::uint64_t{field_lengths[id]} + value_lengths[id];
        inside(field_offsets[id], field_lengths[id]);
        inside(value_offset(id), value_lengths[id]);
    }
    if (live != appended_bytes - dead_bytes) fail("(2) live bytes");
    if (chunks.size() != chunk_usage.size()) fail("(3) chunk columns");
    // Appends go only to the last chunk, so the active one must be the last and agree on its fill.
    if (!chunks.empty() && (active_chunk != chunks.size() - 1 || active_used != chunk_usage.back().used)) {
        fail("(3) active chunk");
    }
}

}  // namespace skelda::core
