/*
 * Keeps a sorted set's members under dense ids: push_back appends a member's bytes, and its
 * formatted score when texts are kept, to arenas with 32-bit offsets, and records offset, length
 * and score in per-id tables. Scores sit in segments of differing widths, so room at a sufficient
 * width has to exist before a score is written. A removal is a sequence run by the caller: discard
 * counts the bytes dead, move_last_into fills the hole, pop_back drops the last slot. Dead bytes
 * are reclaimed by copying members from arena to fresh in steps, and readers compare an id with
 * compact_cursor to pick the record. Shallow copies share arena records, so push_back and
 * compaction steps first take private ones.
 */
#include "types/zset/member_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block.h"
#include "types/zset/score_format.h"

namespace skelda::core {

// ---- ScoreArray ---------------------------------------------------------------------------

using detail::copy_column;

namespace {

// Each value is cast on its own. The callers only go from a narrower width to a wider one, so
// every cast is exact.
template <class T, class From>
void convert_from(T* out, const char* from, std::uint64_t n) noexcept {
    const From* in = reinterpret_cast<const From*>(from);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<T>(in[i]);
}

template <class T>
void convert_scores(char* to, const char* from, ScoreWidth w, std::uint64_t n) noexcept {
    T* out = reinterpret_cast<T*>(to);
    switch (w) {
        case ScoreWidth::i16: convert_from<T, std::int16_t>(out, from, n); break;
        case ScoreWidth::i32: convert_from<T, std::int32_t>(out, from, n); break;
        default: convert_from<T, double>(out, from, n); break;
    }
}

}  // namespace

// The cast is exact only if the segment is already wide enough: in an i16 segment 2.5 would be cut
// to 2, and casting 70000 is undefined behaviour. Callers therefore go through make_room_for or
// widen_for first.
void ScoreArray::set(std::uint64_t id, double score) noexcept {
    std::uint64_t j, off;
    locate(id, j, off);
    Segment& s = segments_[j];
    char* p = s.data.get();
    switch (s.width) {
        case ScoreWidth::i16: reinterpret_cast<std::int16_t*>(p)[off] = static_cast<std::int16_t>(score); break;
        case ScoreWidth::i32: reinterpret_cast<std::int32_t*>(p)[off] = static_cast<std::int32_t>(score); break;
        default: reinterpret_cast<double*>(p)[off] = score; break;
    }
}

// Leaves width_ alone: make_room_for widens it afterwards, copy_from takes it from the source, and
// reserve adds segments at the narrowest width, which cannot exceed it.
void ScoreArray::add_segment(ScoreWidth w) {
    const std::uint64_t j = segments_.size();
    // Growing the vector comes first, so that once the new array is charged and allocated the push
    // cannot fail and segment_bytes_ stays equal to the sum over the segments.
    reserve_memory_vector_for_push(segments_, 1);
    const std::uint64_t bytes = segment_ids(j) * score_bytes(w);
    detail::charge_active_budget(bytes);
    Segment s;
    s.data.reset(new char[bytes]);
    s.width = w;
    segments_.push_back(std::move(s));  // room reserved: cannot throw
    segment_bytes_ += bytes;
}

void ScoreArray::rewrite_segment(std::uint64_t j, ScoreWidth w) {
    Segment& s = segments_[j];
    const std::uint64_t start = segment_start(j);
    // Only ids below size_ hold a score; the rest of the array is uninitialised and must not be
    // converted. With size_ 20, segment 2 starts at id 16 and has 16 ids, so 4 are converted.
    const std::uint64_t used = size_ > start ? std::min(size_ - start, segment_ids(j)) : 0;
    // Charges the bytes above the old array's; the old array goes once the new one is filled.
    const std::uint64_t old_bytes = segment_ids(j) * score_bytes(s.width);
    const std::uint64_t bytes = segment_ids(j) * score_bytes(w);
    detail::charge_active_budget(bytes - old_bytes);
    std::unique_ptr<char[]> next(new char[bytes]);
    // The target is wider than the present width, so i16 never comes up here and two cases are
    // enough.
    if (w == ScoreWidth::i32)
        convert_scores<std::int32_t>(next.get(), s.data.get(), s.width, used);
    else
        convert_scores<double>(next.get(), s.data.get(), s.width, used);
    s.data = std::move(next);
    s.width = w;
    segment_bytes_ = segment_bytes_ - old_bytes + bytes;
}

// Relies on the ScoreWidth values being ordered from narrow to wide. A segment at f64 returns
// before the score is examined, since nothing is wider. width_ is raised only after the rewrite
// succeeded, so a refused charge leaves both widths as they were.
void ScoreArray::widen_for(std::uint64_t id, double score) {
    const std::uint64_t j = segment_of(id);
    const ScoreWidth have = segments_[j].width;
    if (have == ScoreWidth::f64) return;
    const ScoreWidth need = score_width_needed(score);
    if (need <= have) return;
    rewrite_segment(j, need);
    width_ = wider(width_, need);
}

void ScoreArray::widen_for_move(std::uint64_t id, double score) noexcept {
    const std::uint64_t j = segment_of(id);
    // The common case, where the segment is already wide enough, ends here without going near the
    // budget.
    if (score_width_needed(score) <= segments_[j].width) return;
    // Uncharged, it throws only when the system is out of memory: that ends the process.
    detail::charged_or_uncharged([&] { widen_for(id, score); });
}

void ScoreArray::make_room_for(double score) {
    const ScoreWidth need = score_width_needed(score);
    // The slot for the next id can exist already, left by reserve at the narrowest width or by an
    // earlier pop, so its segment may still be too narrow for this score.
    if (size_ < capacity()) {
        widen_for(size_, score);
        return;
    }
    // A new segment starts at the width its first score needs.
    add_segment(need);
    width_ = wider(width_, need);
}

// Segments are added one by one, and those made before a refusal stay as spare capacity. From
// empty, n = 20 adds segments of 8, 8 and 16 ids, for a capacity of 32. They start at i16 and are
// widened when a score needs it.
void ScoreArray::reserve(std::uint64_t n) {
    while (capacity() < n) add_segment(ScoreWidth::i16);
}

void ScoreArray::release_spare_segment() noexcept {
    const std::uint64_t k = segments_.size();
    // Waiting for two segments' worth of free ids keeps one spare, so adds and removals around a
    // boundary do not allocate and free in turn. With 11 segments the capacity is 6144: at size
    // 2049 nothing goes, at 2048 the last segment does. The small leading segments are never given
    // back.
    if (k <= kFirstWhole || capacity() - size_ < 2 * kSegmentIds) return;
    segment_bytes_ -= segment_ids(k - 1) * score_bytes(segments_.back().width);
    segments_.pop_back();
}

// Everything is built in a local array and swapped in at the end, so a throw on the way leaves
// this array unchanged. The old segments are freed with the local one.
void ScoreArray::copy_from(const ScoreArray& other) {
    ScoreArray next;
    reserve_memory_vector(next.segments_, other.segments_.size());
    for (std::uint64_t j = 0; j < other.segments_.size(); ++j) {
        const Segment& from = other.segments_[j];
        next.add_segment(from.width);
        const std::uint64_t start = segment_start(j);
        const std::uint64_t used = other.size_ > start ? std::min(other.size_ - start, segment_ids(j)) : 0;
        if (used > 0) std::memcpy(next.segments_[j].data.get(), from.data.get(), used * score_bytes(from.width));
    }
    next.size_ = other.size_;
    next.width_ = other.width_;
    segments_.swap(next.segments_);
    std::swap(size_, next.size_);
    std::swap(segment_bytes_, next.segment_bytes_);
    std::swap(width_, next.width_);
}

bool ScoreArray::check_invariants() const noexcept {
    if (size_ > capacity()) return false;
    std::uint64_t bytes = 0;
    for (std::uint64_t j = 0; j < segments_.size(); ++j) {
        const Segment& s = segments_[j];
        if (s.width > width_) return false;
        if (!s.data) return false;
        bytes += segment_ids(j) * score_bytes(s.width);
    }
    return bytes == segment_bytes_;
}

// ---- ZSetMemberStorage --------------------------------------------------------------------

namespace {

// The record is charged before it is allocated. An accepted chunk size gives the shift and mask
// that split an offset: 65536 gives shift 16 and mask 65535, while 100000 is no power of two and
// leaves the record's defaults.
std::shared_ptr<ZSetMemberByteArena> new_arena(std::uint64_t chunk_bytes, double growth) {
    detail::charge_active_budget(ZSetMemberByteArena::kRecordBytes);
    auto a = std::make_shared<ZSetMemberByteArena>();
    // Offsets are 32-bit: a chunk above 2^31 could not be addressed, so such requests (like
    // non-powers of two and chunks below 64 KiB) get the default.
    if (chunk_bytes > 65535 && chunk_bytes <= (std::uint64_t{1} << 31) && std::has_single_bit(chunk_bytes)) {
        a->chunk_bytes = chunk_bytes;
        a->chunk_shift = static_cast<std::uint64_t>(std::countr_zero(chunk_bytes));
        a->chunk_mask = chunk_bytes - 1;
    }
    a->growth = detail::usable_growth(growth);
    return a;
}

RunReservation reserve_member_bytes(ZSetMemberByteArena& a, std::uint64_t n) {
    return reserve_run_bytes(a.member_blocks, a.member_cursor, a.member_block_capacity,
                             a.member_accounted_bytes, a.chunk_bytes, static_cast<unsigned>(a.chunk_shift),
                             a.chunk_mask, a.growth, ZSetMemberByteArena::kFirstBlockBytes, n);
}

RunReservation reserve_text_bytes(ZSetMemberByteArena& a, std::uint64_t n) {
    return reserve_run_bytes(a.text_blocks, a.text_cursor, a.text_block_capacity, a.text_accounted_bytes,
                             a.chunk_bytes, static_cast<unsigned>(a.chunk_shift), a.chunk_mask, a.growth,
                             ZSetMemberByteArena::kFirstBlockBytes, n);
}

// Returns the length in the high half and the offset in the low half: a text of 3 bytes at offset
// 64 gives 0x0000000300000040. The caller must own the record, because its cursor and counters are
// written here.
ZSetMemberStorage::ScoreTextRef append_text(ZSetMemberByteArena& a, double score) {
    // The buffer form allocates nothing; stored scores are never NaN, and it writes infinities.
    std::array<char, 32> buffer;
    std::string_view text = score_format::try_format_finite_to_buffer(score, buffer);
    // Declared outside the branch because text views this string until the copy below.
    std::string slow;
    if (text.empty()) {
        slow = score_format::format(score);
        text = slow;
    }
    const std::uint64_t len = text.size();
    if (len > 0xFFFFFFFFull) throw std::length_error(kZSetScoreTextTooLarge);
    // Stops a full chunk plus the text's length short of 2^32, so the location still fits the 32
    // bits it gets in the reference.
    if (a.text_cursor > (std::uint64_t{1} << 32) - len - a.chunk_bytes)
        throw std::length_error(kZSetScoreTextArenaExhausted);
    const RunReservation r = reserve_text_bytes(a, len);
    std::memcpy(r.data, text.data(), len);
    a.text_bytes += len;
    return (len << 32) | r.location;
}

// The runs of an arena record, for the compaction's copies.
ByteRunRef member_run(ZSetMemberByteArena& a) noexcept {
    return {a.member_blocks, a.member_cursor, a.member_block_capacity, a.member_accounted_bytes,
            a.chunk_bytes, static_cast<unsigned>(a.chunk_shift), a.chunk_mask, a.growth};
}

ByteRunRef text_run(ZSetMemberByteArena& a) noexcept {
    return {a.text_blocks, a.text_cursor, a.text_block_capacity, a.text_accounted_bytes,
            a.chunk_bytes, static_cast<unsigned>(a.chunk_shift), a.chunk_mask, a.growth};
}

// A private copy of an arena record: the block lists at their exact sizes (each block gains a
// reference), the counters and the geometry.
void unshare_record(std::shared_ptr<ZSetMemberByteArena>& arena) {
    // A null record, as fresh is with no compaction, and one held by this storage alone need no
    // copy. Otherwise the copy is completed before it replaces the pointer, so a throw leaves the
    // shared record in use.
    if (!arena || arena.use_count() <= 1) return;
    detail::charge_active_budget((arena->member_blocks.capacity() + arena->text_blocks.capacity()) * 16 +
                                 ZSetMemberByteArena::kRecordBytes);
    auto copy = std::make_shared<ZSetMemberByteArena>();
    copy->member_blocks.reserve(arena->member_blocks.size());
    copy->member_blocks = arena->member_blocks;
    copy->text_blocks.reserve(arena->text_blocks.size());
    copy->text_blocks = arena->text_blocks;
    copy->member_cursor = arena->member_cursor;
    copy->member_bytes = arena->member_bytes;
    copy->member_dead_bytes = arena->member_dead_bytes;
    copy->member_block_capacity = arena->member_block_capacity;
    copy->member_accounted_bytes = arena->member_accounted_bytes;
    copy->text_cursor = arena->text_cursor;
    copy->text_bytes = arena->text_bytes;
    copy->text_block_capacity = arena->text_block_capacity;
    copy->text_accounted_bytes = arena->text_accounted_bytes;
    copy->chunk_bytes = arena->chunk_bytes;
    copy->chunk_shift = arena->chunk_shift;
    copy->chunk_mask = arena->chunk_mask;
    copy->growth = arena->growth;
    arena = std::move(copy);
}

}  // namespace

void ZSetMemberStorage::unshare_arena() {
    unshare_record(arena);
    unshare_record(fresh);
}

// The tables are replaced one after another, so a throw can leave a mix of old and new;
// clone_shallow calls this on a storage nobody else can see yet. Both arenas and the cursor go
// together, since the cursor decides which arena an offset belongs to. score_text is not copied
// and is the caller's to set.
void ZSetMemberStorage::copy_tables_from(const ZSetMemberStorage& other) {
    copy_column(refs, other.refs);
    scores.copy_from(other.scores);
    copy_column(score_texts, other.score_texts);
    arena = other.arena;
    fresh = other.fresh;
    compact_cursor = other.compact_cursor;
}

void ZSetMemberStorage::reserve(std::uint64_t n) {
    refs.reserve(n);
    scores.reserve(n);
    if (score_text) score_texts.reserve(n);
}

// The new id is the old count. The limit checks and table growth come before any byte is appended,
// and the entries are pushed only once the bytes and text are in place, so a failure leaves the
// count unchanged.
std::uint32_t ZSetMemberStorage::push_back(std::string_view member, double score) {
    unshare_arena();
    const std::uint64_t n = member.size();
    const std::uint64_t count_now = count();
    if (count_now >= 0xFFFFFFFFull) throw std::length_error(kZSetMemberIdSpaceExhausted);
    if (n > 65535) throw std::length_error(kZSetMemberTooLarge);
    ZSetMemberByteArena& a = *arena;
    if (a.member_cursor > (std::uint64_t{1} << 32) - n - a.chunk_bytes)
        throw std::length_error(kZSetMemberArenaExhausted);
    // Every table has room before the first byte is appended, so nothing below fails but the
    // arena reservations and the score text.
    refs.grow_for_one();
    if (score_text) score_texts.grow_for_one();
    scores.make_room_for(score);
    // The new id is at or above any compaction cursor: its bytes go to the old arena.
    std::uint32_t location = static_cast<std::uint32_t>(a.member_cursor);
    if (n > 0) {
        const RunReservation r = reserve_member_bytes(a, n);
        std::memcpy(r.data, member.data(), n);
        location = r.location;
        a.member_bytes += n;
    }
    ScoreTextRef text = 0;
    if (score_text) {
        try {
            text = append_text(a, score);
        } catch (...) {
            // The member's bytes are already in the run and cannot be taken back from an
            // append-only run, so they are counted dead for a later compaction.
            a.member_dead_bytes += n;
            throw;
        }
    }
    refs.push_back({location, static_cast<std::uint32_t>(n)});
    scores.push_back(score);
    if (score_text) score_texts.push_back(text);
    // The step comes last, when every table has the new id, because a step may read an id's entry
    // in each of them.
    if (fresh) Steps::step(*this);
    return static_cast<std::uint32_t>(count_now);
}

// Only appends: it neither makes a shared record private nor stores the reference in score_texts,
// so both are left to the caller.
ZSetMemberStorage::ScoreTextRef ZSetMemberStorage::append_score_text(std::uint32_t id, double score) {
    return append_text(arena_of(id), score);
}

std::string_view ZSetMemberStorage::text_view(std::uint64_t id) const noexcept {
    if (!score_text) return {};
    const ScoreTextRef ref = score_texts[id];
    const auto len = static_cast<std::uint32_t>(ref >> 32);
    if (len == 0) return {};
    const auto o = static_cast<std::uint32_t>(ref);
    const ZSetMemberByteArena& a = id < compact_cursor ? *fresh : *arena;
    const auto shift = static_cast<unsigned>(a.chunk_shift & 31);
    const auto mask = static_cast<std::uint32_t>(a.chunk_mask);
    return {a.text_blocks[o >> shift].get() + (o & mask), len};
}

// Saves offsets, not bytes. The result is therefore good only while id stays in the same arena:
// after a compaction step has moved the member, the saved offsets would be read against the wrong
// run.
ZSetMemberStorage::Snapshot ZSetMemberStorage::snapshot(std::uint32_t id) const noexcept {
    Snapshot s;
    const ZSetMemberRef r = refs[id];
    s.offset = r.offset;
    s.length = r.length;
    s.score = scores.at(id);
    s.text = score_text ? score_texts[id] : 0;
    return s;
}

void ZSetMemberStorage::discard(std::uint32_t id) noexcept {
    const std::uint32_t n = refs[id].length;
    arena->member_dead_bytes += n;
    // For an id already moved, the live bytes are in fresh, yet arena's counters cover both runs.
    // Both records must count the loss, or one of them would overstate its live bytes.
    if (id < compact_cursor) fresh->member_dead_bytes += n;
}

void ZSetMemberStorage::move_last_into(std::uint32_t h) noexcept {
    const std::uint64_t last = count() - 1;
    // h's segment may be narrower than the last id's score needs: at most one segment is rewritten.
    scores.widen_for_move(h, scores.at(last));
    if (h < compact_cursor && last >= compact_cursor) {
        // The last id's bytes are in the old arena and h reads from the fresh one.
        Steps::move_last_below_cursor(*this, last, h);
    } else {
        // Both ids read from the same arena here, so copying the reference is enough and no bytes
        // move.
        refs[h] = refs[last];
        if (score_text) score_texts[h] = score_texts[last];
    }
    scores.set(h, scores.at(last));
}

void ZSetMemberStorage::pop_back() noexcept {
    refs.pop_back();
    scores.pop_back();
    if (score_text) score_texts.pop_back();
    refs.release_spare_segment();
    scores.release_spare_segment();
    if (score_text) score_texts.release_spare_segment();
    // Runs after the tables have shrunk, because the pop can bring the count down to the cursor:
    // with 10 ids and the cursor at 9, no id is left to move.
    if (fresh) Steps::step(*this);
}

void ZSetMemberStorage::restore_snapshot(std::uint32_t id, const Snapshot& s) {
    // The saved score was held at id before, and a segment never narrows: nothing is allocated.
    scores.widen_for(id, s.score);
    refs[id] = {s.offset, s.length};
    scores.set(id, s.score);
    if (score_text) score_texts[id] = s.text;
}

// ---- compaction in steps ------------------------------------------------------------------

void ZSetMemberStorage::start_fresh_arena() {
    // Comes first, as the compaction will write both the counters in arena and the new record.
    unshare_arena();
    auto f = new_arena(arena->chunk_bytes, arena->growth);
    f->chunk_bytes = arena->chunk_bytes;
    f->chunk_shift = arena->chunk_shift;
    f->chunk_mask = arena->chunk_mask;
    f->growth = arena->growth;
    // Assigned last, so a throw above leaves no compaction running. The cursor is still 0, so
    // every id goes on being read from arena until it is moved.
    fresh = std::move(f);
}

// Both runs must have room, because a member and its text move together under one cursor. An empty
// member or a missing text needs 0 bytes and passes.
bool ZSetMemberStorage::fresh_room_for(std::uint64_t id) noexcept {
    ZSetMemberByteArena& f = *fresh;
    return member_run(f).room_unshared() >= refs[id].length && text_run(f).room_unshared() >= text_length(id);
}

void ZSetMemberStorage::make_fresh_room(std::uint64_t n, std::uint64_t t) {
    ZSetMemberByteArena& f = *fresh;
    const ZSetMemberByteArena& a = *arena;
    if (n > 0) {
        ByteRunRef run = member_run(f);
        if (run.room_unshared() < n) {
            if (f.member_cursor > (std::uint64_t{1} << 32) - n - f.chunk_bytes)
                throw std::length_error(kZSetMemberArenaExhausted);
            // The second argument is the number of live bytes, which moves do not change: moving a
            // 10-byte member when arena counts 100 bytes and 20 dead makes it 110 and 30, still 80
            // live.
            run.make_room(n, a.member_bytes - a.member_dead_bytes);
        }
    }
    if (t > 0) {
        ByteRunRef run = text_run(f);
        if (run.room_unshared() < t) {
            if (f.text_cursor > (std::uint64_t{1} << 32) - t - f.chunk_bytes)
                throw std::length_error(kZSetScoreTextArenaExhausted);
            // Texts have no dead counter, so the whole appended total is passed, replaced texts
            // included.
            run.make_room(t, a.text_bytes);
        }
    }
}

// Cannot fail, so make_fresh_room or fresh_room_for must have settled the room beforehand. The two
// ids differ when a member lands in another slot, as when a removal fills a hole below the cursor.
void ZSetMemberStorage::copy_into_fresh(std::uint64_t from_id, std::uint64_t to_id) noexcept {
    // from_id is at or above the cursor: its bytes are in the old arena.
    ZSetMemberByteArena& a = *arena;
    ZSetMemberByteArena& f = *fresh;
    const ZSetMemberRef r = refs[from_id];
    const std::uint32_t location = member_run(f).place_from(member_run(a), r.offset, r.length);
    f.member_bytes += r.length;
    // The old copy is dead from here; both runs' bytes are counted in the old record.
    a.member_bytes += r.length;
    a.member_dead_bytes += r.length;
    if (score_text) {
        const ScoreTextRef ref = score_texts[from_id];
        const std::uint64_t len = ref >> 32;
        const std::uint32_t at = text_run(f).place_from(text_run(a), static_cast<std::uint32_t>(ref), len);
        f.text_bytes += len;
        score_texts[to_id] = (len << 32) | at;
    }
    refs[to_id] = {location, r.length};
}

void ZSetMemberStorage::finish_compaction() noexcept {
    arena = std::move(fresh);  // drops the old record and, unless shared, its blocks
    fresh.reset();
    // With fresh now null, a cursor above 0 would make view() and text_view() dereference it for
    // the low ids.
    compact_cursor = 0;
}

bool ZSetMemberStorage::check_invariants() const noexcept {
    const std::uint64_t n = refs.size();
    if (scores.size() != n || !scores.check_invariants()) return false;
    if (score_text ? score_texts.size() != n : score_texts.size() != 0) return false;
    if (!arena) return false;
    // While a compaction runs, at least one id must still be in arena, so a cursor equal to the
    // count is invalid too.
    if (fresh ? compact_cursor >= n || fresh->chunk_shift != arena->chunk_shift : compact_cursor != 0) return false;
    for (const ZSetMemberByteArena* x : {arena.get(), fresh.get()}) {
        if (x != nullptr && x->member_dead_bytes > x->member_bytes) return false;
    }
    // A reference must fit in one block, since views are contiguous. With shift 21, offset 2097252
    // means block 1 at byte 100, and 100 plus the length may not pass that block's size.
    auto inside = [](const ZSetMemberByteArena& a, const std::vector<std::shared_ptr<char[]>>& blocks,
                     std::uint32_t o, std::uint64_t len) {
        const std::uint64_t b = o >> (a.chunk_shift & 31);
        const std::uint64_t off = o & a.chunk_mask;
        return b < blocks.size() && off + len <= page_block_size(blocks[b]);
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        const ZSetMemberByteArena& a = id < compact_cursor ? *fresh : *arena;
        const ZSetMemberRef r = refs[id];
        if (r.length > 65535) return false;
        if (r.length != 0 && !inside(a, a.member_blocks, r.offset, r.length)) return false;
        const double s = scores.at(id);
        if (std::isnan(s)) return false;
        if (score_text) {
            const auto len = score_texts[id] >> 32;
            if (len != 0 && !inside(a, a.text_blocks, static_cast<std::uint32_t>(score_texts[id]), len))
                return false;
        }
    }
    return true;
}

// ---- ZSetMemberLayer ----------------------------------------------------------------------

ZSetMemberLayer::ZSetMemberLayer(bool score_text, std::uint64_t chunk_bytes, double growth) {
    storage = std::make_shared<ZSetMemberStorage>();
    storage->arena = new_arena(chunk_bytes, growth);
    storage->score_text = score_text;
    // The index holds a plain pointer to the storage, so whoever replaces storage must point the
    // index at the new one, as clone_shallow does.
    index.storage = storage.get();
    index.growth = detail::usable_growth(growth);
}

std::shared_ptr<ZSetMemberLayer> ZSetMemberLayer::clone_shallow(double growth) const {
    auto layer = std::make_shared<ZSetMemberLayer>(storage->score_text, storage->arena->chunk_bytes, growth);
    auto s = std::make_shared<ZSetMemberStorage>();
    s->score_text = storage->score_text;
    s->copy_tables_from(*storage);
    layer->storage = std::move(s);
    layer->index = index;
    layer->index.growth = detail::usable_growth(index.growth);
    // The copied index still points at the source's storage; without this line the copy would look
    // up members there.
    layer->index.storage = layer->storage.get();
    return layer;
}

// Pushes the members again in id order, so ids are kept while dead bytes stay behind and score
// texts are formatted anew. Unlike clone_shallow it shares no arena with the source.
std::shared_ptr<ZSetMemberLayer> ZSetMemberLayer::clone(double growth) const {
    auto layer = std::make_shared<ZSetMemberLayer>(storage->score_text, storage->arena->chunk_bytes, growth);
    const std::uint64_t n = storage->count();
    if (n > 0) {
        ZSetMemberStorage& s = *layer->storage;
        s.reserve(n);
        layer->index.rehash(detail::member_index_capacity_for(n, 0.97));
        for (std::uint64_t id = 0; id < n; ++id) {
            const std::string_view m = storage->view(id);
            s.push_back(m, storage->scores.at(id));
            const std::uint32_t h = detail::member_index_hash32(m);
            ZSetMemberMeta meta;
            // The target started empty, so push_back has just given this member the same id.
            meta.set(id);
            const std::uint64_t slot = layer->index.find_insert_index(h);
            if (slot == ZSetMemberIndex::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
            layer->index.commit_slot(slot, meta, h);
        }
    }
    return layer;
}

}  // namespace skelda::core
