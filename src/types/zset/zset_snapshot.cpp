// The snapshot payload of a sorted set: the three option values of the writer, the score width,
// the member count, the (score, member) entries and, for the full form when asked for, the member
// index and the score order as they stand in memory. The reader trusts nothing: every count is
// checked against the bytes that remain, and the accelerator is refused unless it names every
// member id exactly once in ascending order.

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/memory_resource.h"
#include "types/zset/zset.h"

namespace skelda::core {
namespace {

void write_score(snapshot::Writer& w, ScoreWidth width, double score) {
    switch (width) {
        case ScoreWidth::i16: {
            const auto v = static_cast<std::int16_t>(static_cast<std::int32_t>(score));
            w.u8(static_cast<std::uint8_t>(v & 0xFF));
            w.u8(static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
            break;
        }
        case ScoreWidth::i32: w.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(score))); break;
        default: w.f64(score); break;
    }
}

double read_score(snapshot::Reader& r, ScoreWidth width) {
    switch (width) {
        case ScoreWidth::i16: return static_cast<std::int16_t>(r.get<unsigned short>());
        case ScoreWidth::i32: return static_cast<std::int32_t>(r.u32());
        default: return r.f64();
    }
}

[[noreturn]] void fail(const char* text) { throw snapshot::snapshot_error(text); }

}  // namespace

void ZSet::save(snapshot::Writer& w, bool accelerators, const ZSetOptions* options) const {
    w.u8(options->rank_cache_mode);
    w.u8(options->score_string_cache ? 1 : 0);
    w.f64(options->member_index_growth);
    if (is_small()) {
        const CompactListpack::Header h = small().header();
        w.u8(static_cast<std::uint8_t>(h.width));
        w.u64(h.count);
        std::uint64_t off = 0;
        for (std::uint64_t i = 0; i < h.count; ++i) {
            const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
            off += e.size;
            write_score(w, h.width, e.score);
            w.str(e.member);
        }
        w.u8(0);
        return;
    }
    const FullState& st = full();
    const ZSetMemberStorage& ms = *st.layer->storage;
    const ScoreWidth width = ms.scores.width();
    const std::uint64_t n = ms.count();
    w.u8(static_cast<std::uint8_t>(width));
    w.u64(n);
    for (std::uint64_t id = 0; id < n; ++id) {
        write_score(w, width, ms.scores.at(id));
        w.str(ms.view(id));
    }
    // A member table still draining is not written: the loader rebuilds both indexes.
    if (!accelerators || st.layer->index.draining()) {
        w.u8(0);
        return;
    }
    w.u8(1);
    const ZSetMemberIndex& index = st.layer->index;
    w.u64(index.capacity);
    w.u64(index.size);
    w.u64(index.tombstones);
    if (index.capacity == 0) {
        for (int i = 0; i < 16; ++i) w.u8(ZSetMemberIndex::kEmpty);
    } else {
        w.bytes(index.control.data(), index.capacity + 16);
        for (std::uint64_t slot = 0; slot < index.capacity; ++slot) w.u32(index.metas[slot].id);
    }
    const ZSetScoreIndex& idx = *st.entries;
    for (const ZSetScoreIndex::Block& b : idx.all_blocks()) {
        for (std::uint64_t i = 0; i < b.count; ++i) w.u32(b.member_id(i));
    }
}

ZSet ZSet::load(snapshot::Reader& r, bool accelerators, const ZSetOptions* options) {
    r.u8();
    r.u8();
    r.u64();
    const std::uint8_t width_byte = r.u8();
    if (width_byte > 2) fail(kSnapshotZSetWidthInvalid);
    const auto width = static_cast<ScoreWidth>(width_byte);
    const std::uint64_t count = r.u64();
    if (count > 0xFFFFFFFEull) fail(kSnapshotZSetCountInvalid);
    // Every entry takes at least its score and its length word: a count the record cannot hold is
    // refused before anything is reserved for it.
    if (count > r.remaining() / (score_bytes(width) + 4)) snapshot::throw_truncated();
    std::vector<std::pair<double, std::string_view>> items;
    // Charged: a record of many tiny entries makes this list several times the record's size.
    reserve_memory_vector(items, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const double s = read_score(r, width);
        if (std::isnan(s)) fail(kSnapshotZSetScoreInvalid);
        items.emplace_back(s, r.str());
    }
    const std::uint8_t accel = r.u8();
    if (accel > 1) fail(kSnapshotZSetAcceleratorFlagInvalid);

    const std::uint64_t limit = options->listpack_max_entries;
    if (accel == 0 && limit != 0 && !options->score_string_cache && count <= limit) {
        CompactListpack lp;
        bool fits = true;
        for (const auto& [s, m] : items) {
            const CompactListpack::AddResult a = lp.add(s, m, limit);
            if (a.does_not_fit) {
                fits = false;
                break;
            }
            if (a.existed) fail(kSnapshotZSetDuplicateMember);
        }
        if (fits) {
            ZSet z(options);
            z.value_ = std::move(lp);
            return z;
        }
    }

    ZSet z(options);
    z.value_ = make_full_state(options);
    z.rebind_indexes();
    FullState& st = z.full_mut();
    ZSetMemberStorage& ms = *st.layer->storage;
    ZSetMemberIndex& index = st.layer->index;
    ZSetScoreIndex& idx = *st.entries;
    ms.reserve(count);
    for (const auto& [s, m] : items) ms.push_back(m, s);

    if (accel == 1 && accelerators) {
        index.read_accelerator(r, ms, count);
        if (index.size != count) fail(kSnapshotZSetIndexSizeMismatch);
        // With size == count and every id below count, distinct ids mean every member is indexed.
        std::vector<bool> seen(count, false);
        for (std::uint64_t slot = 0; slot < index.capacity; ++slot) {
            if (index.control[slot] >= 0x80) continue;
            const std::uint32_t id = index.metas[slot].id;
            if (seen[id]) fail(kSnapshotZSetDuplicateMember);
            seen[id] = true;
        }
        // Every member must be found where the index says, or lookups would miss it and a later
        // add would store it twice. One probe per member, still no re-insertion and no sorting.
        for (std::uint64_t slot = 0; slot < index.capacity; ++slot) {
            if (index.control[slot] >= 0x80) continue;
            if (index.find_index(ms.view(index.metas[slot].id)) != slot) fail(kSnapshotZSetIndexInvalid);
        }
        if (count > r.remaining() / 4) snapshot::throw_truncated();
        std::vector<ZSetScoreEntry> order;
        reserve_memory_vector(order, count);
        std::fill(seen.begin(), seen.end(), false);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t id = r.u32();
            if (id >= count) fail(kSnapshotZSetScoreOrderIdOutOfRange);
            if (seen[id]) fail(kSnapshotZSetScoreOrderInvalid);
            seen[id] = true;
            const ZSetScoreEntry e{ms.scores.at(id), id, member_prefix(ms.view(id))};
            if (!order.empty() && idx.compare(order.back(), e) >= 0) fail(kSnapshotZSetScoreOrderInvalid);
            order.push_back(e);
        }
        idx.assign_sorted(order);
    } else {
        if (count > 0) index.rehash(detail::member_index_capacity_for(count, 0.97));
        for (std::uint64_t id = 0; id < count; ++id) {
            const std::string_view m = ms.view(id);
            const std::uint32_t h = detail::member_index_hash32(m);
            const auto [slot, found] = index.find_or_insert_index_with_hash(m, h);
            if (found) fail(kSnapshotZSetDuplicateMember);
            ZSetMemberMeta meta;
            meta.set(id);
            index.commit_slot(slot, meta, h);
            idx.insert({ms.scores.at(id), static_cast<std::uint32_t>(id), member_prefix(m)});
        }
    }
    z.rebind_indexes();
    return z;
}

}  // namespace skelda::core
