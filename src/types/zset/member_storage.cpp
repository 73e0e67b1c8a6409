#include "types/zset/member_storage.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "foundation/page_block.h"
#include "types/zset/score_format.h"

namespace skelda::core {

// ---- ScoreArray ---------------------------------------------------------------------------

std::uint64_t ScoreArray::size() const noexcept {
    return std::visit([](const auto& v) -> std::uint64_t { return v.size(); }, v_);
}
std::uint64_t ScoreArray::capacity() const noexcept {
    return std::visit([](const auto& v) -> std::uint64_t { return v.capacity(); }, v_);
}
double ScoreArray::at(std::uint64_t id) const noexcept {
    switch (v_.index()) {
        case 0: return std::get<0>(v_)[id];
        case 1: return std::get<1>(v_)[id];
        default: return std::get<2>(v_)[id];
    }
}
void ScoreArray::set(std::uint64_t id, double score) noexcept {
    switch (v_.index()) {
        case 0: std::get<0>(v_)[id] = static_cast<std::int16_t>(score); break;
        case 1: std::get<1>(v_)[id] = static_cast<std::int32_t>(score); break;
        default: std::get<2>(v_)[id] = score; break;
    }
}
void ScoreArray::widen_for(double score) {
    if (width() == ScoreWidth::f64) return;
    const ScoreWidth need = score_width_needed(score);
    if (need > width()) widen_to(need);
}
void ScoreArray::widen_to(ScoreWidth w) {
    if (w <= width()) return;
    const std::uint64_t n = size();
    const std::uint64_t new_bytes = n * score_bytes(w);
    const std::uint64_t old_bytes = capacity_bytes();
    if (new_bytes > old_bytes) detail::charge_active_budget(new_bytes - old_bytes);
    Storage next;
    if (w == ScoreWidth::i32) {
        std::vector<std::int32_t> v;
        v.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) v.push_back(static_cast<std::int32_t>(at(i)));
        next = std::move(v);
    } else {
        std::vector<double> v;
        v.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) v.push_back(at(i));
        next = std::move(v);
    }
    v_ = std::move(next);
}
void ScoreArray::reserve(std::uint64_t n) {
    std::visit([n](auto& v) { reserve_memory_vector(v, n); }, v_);
}
void ScoreArray::reserve_for_push() {
    std::visit([](auto& v) { reserve_memory_vector_for_push(v, 8); }, v_);
}
void ScoreArray::push_back(double score) noexcept {
    switch (v_.index()) {
        case 0: std::get<0>(v_).push_back(static_cast<std::int16_t>(score)); break;
        case 1: std::get<1>(v_).push_back(static_cast<std::int32_t>(score)); break;
        default: std::get<2>(v_).push_back(score); break;
    }
}
void ScoreArray::pop_back() noexcept {
    std::visit([](auto& v) { v.pop_back(); }, v_);
}
void ScoreArray::clear() noexcept {
    std::visit([](auto& v) { v.clear(); }, v_);
}

// ---- ZSetMemberStorage --------------------------------------------------------------------

namespace {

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

}  // namespace

void ZSetMemberStorage::unshare_arena() {
    if (arena.use_count() <= 1) return;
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

std::uint32_t ZSetMemberStorage::push_back(std::string_view member, double score) {
    unshare_arena();
    const std::uint64_t n = member.size();
    const std::uint64_t count_now = count();
    if (count_now >= 0xFFFFFFFFull) throw std::length_error(kZSetMemberIdSpaceExhausted);
    if (n > 65535) throw std::length_error(kZSetMemberTooLarge);
    ZSetMemberByteArena& a = *arena;
    if (a.member_cursor > (std::uint64_t{1} << 32) - n - a.chunk_bytes)
        throw std::length_error(kZSetMemberArenaExhausted);
    if (offsets.size() == offsets.capacity()) {
        const std::uint64_t want = count_now == 0 ? 8 : count_now * 2;
        reserve_memory_vector(offsets, want);
        reserve_memory_vector(lengths, want);
        scores.reserve(want);
        if (score_text) reserve_memory_vector(score_texts, want);
    }
    // Every table has room before the first byte is appended, so nothing below fails but the
    // arena reservations and the score text.
    reserve_memory_vector_for_push(lengths, 8);
    if (score_text) reserve_memory_vector_for_push(score_texts, 8);
    scores.widen_for(score);
    scores.reserve_for_push();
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
            text = append_score_text(score);
        } catch (...) {
            a.member_dead_bytes += n;
            throw;
        }
    }
    offsets.push_back(location);
    lengths.push_back(static_cast<std::uint16_t>(n));
    scores.push_back(score);
    if (score_text) score_texts.push_back(text);
    return static_cast<std::uint32_t>(count_now);
}

ZSetMemberStorage::ScoreTextRef ZSetMemberStorage::append_score_text(double score) {
    // The buffer form allocates nothing; stored scores are never NaN, and it writes infinities.
    std::array<char, 32> buffer;
    std::string_view text = score_format::try_format_finite_to_buffer(score, buffer);
    std::string slow;
    if (text.empty()) {
        slow = score_format::format(score);
        text = slow;
    }
    const std::uint64_t len = text.size();
    if (len > 0xFFFFFFFFull) throw std::length_error(kZSetScoreTextTooLarge);
    ZSetMemberByteArena& a = *arena;
    if (a.text_cursor > (std::uint64_t{1} << 32) - len - a.chunk_bytes)
        throw std::length_error(kZSetScoreTextArenaExhausted);
    const RunReservation r = reserve_text_bytes(a, len);
    std::memcpy(r.data, text.data(), len);
    a.text_bytes += len;
    return (len << 32) | r.location;
}

std::string_view ZSetMemberStorage::text_view(std::uint64_t id) const noexcept {
    if (!score_text) return {};
    const ScoreTextRef ref = score_texts[id];
    const auto len = static_cast<std::uint32_t>(ref >> 32);
    if (len == 0) return {};
    const auto o = static_cast<std::uint32_t>(ref);
    const auto shift = static_cast<unsigned>(arena->chunk_shift & 31);
    const auto mask = static_cast<std::uint32_t>(arena->chunk_mask);
    return {arena->text_blocks[o >> shift].get() + (o & mask), len};
}

ZSetMemberStorage::Snapshot ZSetMemberStorage::snapshot(std::uint32_t id) const noexcept {
    Snapshot s;
    s.offset = offsets[id];
    s.length = lengths[id];
    s.score = scores.at(id);
    s.text = score_text ? score_texts[id] : 0;
    return s;
}

void ZSetMemberStorage::pop_back() noexcept {
    offsets.pop_back();
    lengths.pop_back();
    scores.pop_back();
    if (score_text) score_texts.pop_back();
}

void ZSetMemberStorage::restore_snapshot(std::uint32_t id, const Snapshot& s) {
    scores.widen_for(s.score);
    offsets[id] = s.offset;
    lengths[id] = static_cast<std::uint16_t>(s.length);
    scores.set(id, s.score);
    if (score_text) score_texts[id] = s.text;
}

void ZSetMemberStorage::compact() {
    if (detail::arena_compaction_suspended() || arena->member_dead_bytes == 0) return;
    auto fresh = new_arena(arena->chunk_bytes, arena->growth);
    fresh->chunk_bytes = arena->chunk_bytes;
    fresh->chunk_shift = arena->chunk_shift;
    fresh->chunk_mask = arena->chunk_mask;
    fresh->growth = arena->growth;
    const std::uint64_t n = count();
    std::vector<std::uint32_t> new_offsets;
    reserve_memory_vector(new_offsets, n);
    std::vector<ScoreTextRef> new_texts;
    if (score_text) {
        reserve_memory_vector(new_texts, n);
        new_texts.assign(n, 0);
    }
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::string_view m = view(id);
        std::uint32_t location = static_cast<std::uint32_t>(fresh->member_cursor);
        if (!m.empty()) {
            const RunReservation r = reserve_member_bytes(*fresh, m.size());
            std::memcpy(r.data, m.data(), m.size());
            location = r.location;
            fresh->member_bytes += m.size();
        }
        new_offsets.push_back(location);
        if (score_text) {
            const std::string_view t = text_view(id);
            std::uint32_t tl = 0;
            if (!t.empty()) {
                const RunReservation r = reserve_text_bytes(*fresh, t.size());
                std::memcpy(r.data, t.data(), t.size());
                tl = r.location;
                fresh->text_bytes += t.size();
            }
            new_texts[id] = (std::uint64_t{t.size()} << 32) | tl;
        }
    }
    offsets.swap(new_offsets);
    if (score_text) score_texts.swap(new_texts);
    arena = std::move(fresh);
}

bool ZSetMemberStorage::check_invariants() const noexcept {
    const std::uint64_t n = offsets.size();
    if (lengths.size() != n || scores.size() != n) return false;
    if (score_text ? score_texts.size() != n : !score_texts.empty()) return false;
    if (!arena) return false;
    const ZSetMemberByteArena& a = *arena;
    if (a.member_dead_bytes > a.member_bytes) return false;
    auto inside = [&](const std::vector<std::shared_ptr<char[]>>& blocks, std::uint32_t o,
                      std::uint64_t len) {
        const std::uint64_t b = o >> (a.chunk_shift & 31);
        const std::uint64_t off = o & a.chunk_mask;
        return b < blocks.size() && off + len <= page_block_size(blocks[b]);
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        if (lengths[id] != 0 && !inside(a.member_blocks, offsets[id], lengths[id])) return false;
        const double s = scores.at(id);
        if (std::isnan(s)) return false;
        if (score_text) {
            const auto len = score_texts[id] >> 32;
            if (len != 0 && !inside(a.text_blocks, static_cast<std::uint32_t>(score_texts[id]), len))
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
    index.storage = storage.get();
    index.growth = detail::usable_growth(growth);
}

std::shared_ptr<ZSetMemberLayer> ZSetMemberLayer::clone_shallow(double growth) const {
    auto layer = std::make_shared<ZSetMemberLayer>(storage->score_text, storage->arena->chunk_bytes, growth);
    auto s = std::make_shared<ZSetMemberStorage>();
    s->arena = storage->arena;
    s->score_text = storage->score_text;
    s->offsets = storage->offsets;
    s->lengths = storage->lengths;
    s->scores = storage->scores;
    s->score_texts = storage->score_texts;
    layer->storage = std::move(s);
    layer->index = index;
    layer->index.growth = detail::usable_growth(index.growth);
    layer->index.storage = layer->storage.get();
    return layer;
}

std::shared_ptr<ZSetMemberLayer> ZSetMemberLayer::clone(double growth) const {
    auto layer = std::make_shared<ZSetMemberLayer>(storage->score_text, storage->arena->chunk_bytes, growth);
    const std::uint64_t n = storage->count();
    if (n > 0) {
        ZSetMemberStorage& s = *layer->storage;
        reserve_memory_vector(s.offsets, n);
        reserve_memory_vector(s.lengths, n);
        s.scores.reserve(n);
        if (s.score_text) reserve_memory_vector(s.score_texts, n);
        layer->index.rehash(detail::member_index_capacity_for(n, 0.97));
        for (std::uint64_t id = 0; id < n; ++id) {
            const std::string_view m = storage->view(id);
            s.push_back(m, storage->scores.at(id));
            const std::uint32_t h = detail::member_index_hash32(m);
            ZSetMemberMeta meta;
            meta.set(id);
            const std::uint64_t slot = layer->index.find_insert_index(h);
            if (slot == ZSetMemberIndex::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
            layer->index.commit_slot(slot, meta, h);
        }
    }
    return layer;
}

}  // namespace skelda::core
