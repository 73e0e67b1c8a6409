/*
 * Keeps members ordered by score in one of two forms held by value_: a compact listpack scanned
 * entry by entry, or a full state made of a member layer (storage plus hash index) and a score
 * index. In the full form a member hashes to a slot, the slot gives an id, and the id leads to the
 * bytes, the score and the score entry. Ids stay dense, so removing a member moves the last one
 * into its id, and all three structures must change together. Layer and score index may be shared
 * between sets, so adds and removals first obtain private copies.
 */
#include "types/zset/zset.h"

#include <malloc.h>

#include <bit>
#include <cmath>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "foundation/page_block.h"
#include "foundation/simd_probe.h"
#include "types/zset/score_format.h"

namespace skelda::core {
namespace {

// A load factor of 0 selects 562; other values pass through unchanged to the score index.
std::uint64_t target_of(const ZSetOptions* o) noexcept { return o->load_factor == 0 ? 562 : o->load_factor; }

}  // namespace

// ---- construction -----------------------------------------------------------------------------

ZSet::ZSet() { init_empty(&kDefaultZSetOptions); }
// The full form keeps this pointer and reads it again on copying, compacting and demotion, so the
// options must outlive the set.
ZSet::ZSet(const ZSetOptions* options) { init_empty(options); }
ZSet::~ZSet() = default;

// A set moved from in the full form is left with a null state pointer. That is why size and the
// other counters test the pointer before using it.
ZSet& ZSet::operator=(ZSet&& other) noexcept {
    if (this != &other) value_ = std::move(other.value_);
    return *this;
}

// The fixed cost is charged before anything is allocated, so a refused budget leaves nothing to
// undo.
std::unique_ptr<ZSet::FullState> ZSet::make_full_state(const ZSetOptions* options) {
    detail::charge_active_budget(kFullStateCharge);
    auto st = std::make_unique<FullState>();
    st->layer = std::make_shared<ZSetMemberLayer>(options->score_string_cache, options->chunk_bytes,
                                                  options->member_index_growth);
    st->entries = std::make_shared<ZSetScoreIndex>(st->layer->storage.get(), options->rank_cache_mode,
                                                   target_of(options));
    st->options = options;
    return st;
}

// With listpack_max_entries at 0 the set starts in the full form, and maybe_demote_to_small never
// leaves it.
void ZSet::init_empty(const ZSetOptions* options) {
    if (options->listpack_max_entries > 0) {
        value_ = CompactListpack{};
        return;
    }
    auto st = make_full_state(options);
    value_ = std::move(st);
    rebind_indexes();
}

// Both indexes refer to the storage by raw pointer, so this must follow each replacement of the
// layer or of the whole state. A null state has nothing to bind.
void ZSet::rebind_indexes() noexcept {
    if (!is_full() || !std::get<1>(value_)) return;
    FullState& st = full_mut();
    st.layer->index.storage = st.layer->storage.get();
    st.entries->bind_storage(st.layer->storage.get());
}

// ---- accessors ----------------------------------------------------------------------------------

ZSetMemberStorage& ZSet::member_storage() { return *std::get<1>(value_)->layer->storage; }
// These accessors require the full form with a non-null state. On the small form std::get throws,
// so callers test is_small or is_full first.
const ZSetMemberStorage& ZSet::member_storage() const { return *std::get<1>(value_)->layer->storage; }
ZSetMemberIndex& ZSet::members() { return std::get<1>(value_)->layer->index; }
const ZSetMemberIndex& ZSet::members() const { return std::get<1>(value_)->layer->index; }
ZSetScoreIndex& ZSet::entries() { return *std::get<1>(value_)->entries; }
const ZSetScoreIndex& ZSet::entries() const { return *std::get<1>(value_)->entries; }
std::string_view ZSet::member_view(std::uint32_t id) const { return member_storage().view(id); }
std::string_view ZSet::score_text_view(std::uint32_t id) const { return member_storage().text_view(id); }

std::uint64_t ZSet::size() const noexcept {
    if (is_small()) return std::get<0>(value_).count();
    const auto& p = std::get<1>(value_);
    return p ? p->entries->size() : 0;
}
std::uint64_t ZSet::block_count() const noexcept {
    if (is_small() || !std::get<1>(value_)) return 0;
    return full().entries->block_count();
}
std::uint64_t ZSet::allocated_member_slots() const noexcept {
    if (is_small() || !std::get<1>(value_)) return 0;
    return full().layer->storage->count();
}
std::uint64_t ZSet::member_index_capacity() const noexcept {
    if (is_small() || !std::get<1>(value_)) return 0;
    return full().layer->index.capacity;
}
std::uint64_t ZSet::member_index_tombstones() const noexcept {
    if (is_small() || !std::get<1>(value_)) return 0;
    return full().layer->index.tombstones;
}

// ---- copy-on-write and sharing ------------------------------------------------------------------

void ZSet::ensure_unique_mutable_state(WriteKind kind) {
    // add_full, remove_full and remove_end_full call this before their first change. References to
    // storage or indexes taken earlier may point at the shared copy and must be fetched again
    // afterwards; a slot number found earlier is still used, so a cloned index has to keep its
    // slots in place.
    FullState& st = full_mut();
    // The private copies are built first and installed together, so that a failing charge leaves
    // the state exactly as it was (both indexes still over the shared storage).
    const bool layer_shared = st.layer.use_count() > 1;
    const bool index_shared = st.entries.use_count() > 1;
    std::shared_ptr<ZSetMemberLayer> layer;
    if (layer_shared) {
        detail::charge_active_budget(kLayerCopyCharge);
        layer = st.layer->clone_shallow(st.options->member_index_growth);
    }
    // The score index copy has to be built over the storage this set will own, which is the clone
    // if one was made.
    ZSetMemberStorage& storage = layer ? *layer->storage : *st.layer->storage;
    // A score update leaves the member bytes as they are, so only a member change asks for a
    // private arena.
    if (kind == WriteKind::member_change) storage.unshare_arena();
    std::shared_ptr<ZSetScoreIndex> entries;
    if (index_shared) {
        detail::charge_active_budget(kScoreIndexCopyCharge);
        entries =
            std::make_shared<ZSetScoreIndex>(&storage, st.options->rank_cache_mode, target_of(st.options));
        entries->copy_blocks_from(*st.entries);
    }
    // From here on there are only pointer moves and rebinding, none of which can fail.
    if (layer) st.layer = std::move(layer);
    if (entries) st.entries = std::move(entries);
    rebind_indexes();
}

// The other set must be full. Its member layer is shared and its score entries are copied, which
// works because the entries name ids in that same storage. The raised use count makes the next
// write on either set clone the layer.
void ZSet::adopt_shared_member_layer_from(const ZSet& other) {
    const FullState& src = other.full();
    auto st = std::make_unique<FullState>();
    st->layer = src.layer;
    st->entries = std::make_shared<ZSetScoreIndex>(src.layer->storage.get(), src.options->rank_cache_mode,
                                                   target_of(src.options));
    st->entries->copy_blocks_from(*src.entries);
    st->options = src.options;
    value_ = std::move(st);
    rebind_indexes();
}

std::uint32_t ZSet::allocate_member_id(std::string_view member, double score) {
    return full_mut().layer->storage->push_back(member, score);
}

// ---- change of form -------------------------------------------------------------------------------

void ZSet::ensure_full(const ZSetOptions* options) {
    if (is_full()) return;
    // The whole full state is built next to the blob; the blob is dropped only once every member
    // is in the new state, so running out of memory part-way loses nothing.
    auto st = make_full_state(options);
    // rebind_indexes reaches only the state inside value_, so the one under construction gets its
    // pointer here, before the first insert.
    st->layer->index.storage = st->layer->storage.get();
    const CompactListpack& lp = std::get<0>(value_);
    const CompactListpack::Header h = lp.header();
    ZSetMemberStorage& ms = *st->layer->storage;
    ZSetMemberIndex& index = st->layer->index;
    ZSetScoreIndex& idx = *st->entries;
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
        off += e.size;
        const std::uint32_t id = ms.push_back(e.member, e.score);
        ZSetMemberMeta meta;
        meta.set(id);
        // A listpack holds a member once, so each can go into the new index as absent, without a
        // lookup.
        index.insert_absent(meta, detail::member_index_hash32(e.member), ZSetMemberIndex::Growth::until_fits);
        idx.insert({e.score, id, member_prefix(e.member)});
    }
    value_ = std::move(st);
    rebind_indexes();
}

void ZSet::maybe_demote_to_small() noexcept {
    if (!is_full()) return;
    const FullState& st = full();
    const ZSetOptions* o = st.options;
    // A set that caches score strings stays full, as does one whose options give the listpack no
    // room.
    if (o->listpack_max_entries == 0 || o->score_string_cache) return;
    if (st.layer->storage->count() > o->listpack_max_entries) return;
    try {
        CompactListpack lp;
        bool fits = true;
        for_position_range<false>(0, size(), [&](std::string_view m, double s, std::string_view) {
            // The walk cannot be stopped from the callback, so the flag turns the remaining visits
            // into no-ops once one member did not fit.
            if (fits && lp.add(s, m, o->listpack_max_entries).does_not_fit) fits = false;
        });
        if (!fits) return;
        // The listpack is filled from the full state, so that state may be released only now.
        value_ = std::move(lp);
    } catch (...) {
        // Demotion is optional: the full form stays.
    }
}

// ---- adds ---------------------------------------------------------------------------------------

bool ZSet::add(double score, std::string_view member, const ZSetOptions* options) {
    // True only for a newly inserted member; a changed score, an unchanged score and a refused NaN
    // all give false.
    const ZSetAddResult r = add(score, member, ZAddOptions{}, options);
    return r.status == ZSetAddResult::kDone && r.added;
}

// The decision is made in full from the current score before anything is written, so a refused add
// neither clones shared state nor changes the form. Absent members are stopped only by xx; nx, gt
// and lt matter only for members that exist.
ZSetAddResult ZSet::add(double score, std::string_view member, ZAddOptions zadd, const ZSetOptions* options) {
    ZSetAddResult r;
    if (std::isnan(score)) {
        r.status = ZSetAddResult::kNaN;
        return r;
    }
    std::optional<double> current;
    // Stays kNone for the small form, which has no hash slots.
    std::uint64_t slot = ZSetMemberIndex::kNone;
    if (is_small()) {
        double s;
        if (std::get<0>(value_).find(member, &s) != CompactListpack::kNotFound) current = s;
    } else {
        slot = members().find_index(member);
        if (slot != ZSetMemberIndex::kNone) current = member_storage().scores.at(members().meta_at(slot).id);
    }
    if (!current) {
        if (zadd.xx) {
            r.status = ZSetAddResult::kNotApplied;
            return r;
        }
    } else {
        // The sum is formed before the conditions, so gt and lt judge the resulting score. Adding
        // opposite infinities gives NaN and is refused. For an absent member the increment itself
        // becomes the score.
        if (zadd.incr) {
            score = *current + score;
            if (std::isnan(score)) {
                r.status = ZSetAddResult::kNaN;
                return r;
            }
        }
        // An equal score also fails gt and lt: with gt and a current score of 5, a new 5 is not
        // applied while 7 goes on.
        if (zadd.nx || (zadd.gt && *current >= score) || (zadd.lt && *current <= score)) {
            r.status = ZSetAddResult::kNotApplied;
            return r;
        }
        // Nothing needs writing, so the call returns before any copy of shared state is made.
        if (!zadd.gt && !zadd.lt && *current == score) {
            r.score = score;
            return r;
        }
    }
    if (is_small()) {
        const CompactListpack::AddResult a =
            std::get<0>(value_).add(score, member, options->listpack_max_entries);
        if (!a.does_not_fit) {
            r.changed = a.changed;
            r.added = a.changed && !a.existed;
            r.score = score;
            return r;
        }
        ensure_full(options);
        // The change of form created the hash index, so an existing member has a slot only now.
        slot = members().find_index(member);
    }
    // Passing kNone makes add_full insert a new member; a slot makes it move the existing entry to
    // the new score.
    return add_full(score, member, current ? slot : ZSetMemberIndex::kNone);
}

void ZSet::reserve_member_index_room() { members().make_room_for_one(ZSetMemberIndex::Growth::until_fits); }

ZSetAddResult ZSet::add_full(double score, std::string_view member, std::uint64_t slot) {
    ZSetAddResult r;
    if (slot != ZSetMemberIndex::kNone) {
        ensure_unique_mutable_state(WriteKind::score_update);
        ZSetMemberStorage& ms = member_storage();
        const std::uint32_t id = members().meta_at(slot).id;
        // The old score must be read before the column is overwritten, because rescore finds the
        // existing entry by it.
        const double old = ms.scores.at(id);
        const ZSetMemberStorage::Snapshot saved = ms.snapshot(id);
        bool moved;
        try {
            // The column is widened first so that it can hold the new score. This may throw, hence
            // its place inside the try block.
            ms.scores.widen_for(id, score);
            ms.scores.set(id, score);
            if (ms.score_text) ms.score_texts[id] = ms.append_score_text(id, score);
            const std::uint32_t prefix = member_prefix(member);
            moved = entries().rescore({old, id, prefix}, {score, id, prefix});
        } catch (...) {
            ms.restore_snapshot(id, saved);
            throw;
        }
        // The score index did not move the entry, so the storage goes back to the old score and
        // both stay in agreement.
        if (!moved) {
            ms.restore_snapshot(id, saved);
            r.status = ZSetAddResult::kNotApplied;
            return r;
        }
        r.changed = true;
        r.score = score;
        return r;
    }
    // New members go through storage, then the hash index, then the score index. Each later
    // failure undoes the earlier steps, and because the new id is the last one, pop_back removes
    // it without leaving a gap.
    ensure_unique_mutable_state(WriteKind::member_change);
    // Room is made before an id exists, so a failure here has nothing to undo.
    reserve_member_index_room();
    const std::uint32_t id = allocate_member_id(member, score);
    ZSetMemberStorage& ms = member_storage();
    ZSetMemberIndex& index = members();
    const std::uint32_t h = detail::member_index_hash32(member);
    std::uint64_t at;
    try {
        at = index.find_insert_index(h);
        // No free slot was found despite the reserved room, so room is made once more before
        // giving up.
        if (at == ZSetMemberIndex::kNone) {
            index.make_room_for_one(ZSetMemberIndex::Growth::until_fits);
            at = index.find_insert_index(h);
        }
        if (at == ZSetMemberIndex::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
    } catch (...) {
        ms.discard(id);
        ms.pop_back();
        throw;
    }
    ZSetMemberMeta meta;
    meta.set(id);
    index.commit_slot(at, meta, h);
    try {
        entries().insert({score, id, member_prefix(member)});
    } catch (...) {
        // Undone in the reverse order of the steps above, so the hash index does not keep an id
        // that the storage has dropped.
        index.erase_slot(at);
        ms.discard(id);
        ms.pop_back();
        throw;
    }
    r.added = true;
    r.changed = true;
    r.score = score;
    return r;
}

// ---- removals -------------------------------------------------------------------------------------

bool ZSet::remove(std::string_view member) {
    if (is_small()) {
        CompactListpack& lp = std::get<0>(value_);
        const std::uint64_t off = lp.find(member, nullptr);
        if (off == CompactListpack::kNotFound) return false;
        lp.erase_at(off);
        return true;
    }
    return remove_full(member);
}

// Removes from the full form while keeping ids dense. With ids 0 to 4 and id 1 removed, the member
// with id 4 takes over id 1 and the count drops to 4. Storage, hash slot and score entry all have
// to learn the new id before the last one is popped.
bool ZSet::remove_full(std::string_view member) {
    const std::uint64_t slot_h = members().find_index(member);
    if (slot_h == ZSetMemberIndex::kNone) return false;
    ensure_unique_mutable_state(WriteKind::member_change);
    // Fetched after the copies were made, since those may have replaced the layer and the score
    // index.
    ZSetMemberStorage& ms = member_storage();
    ZSetMemberIndex& index = members();
    ZSetScoreIndex& idx = entries();
    const std::uint32_t h = index.meta_at(slot_h).id;
    const auto j = static_cast<std::uint32_t>(ms.count() - 1);
    const double score_h = ms.scores.at(h);
    const auto loc_h = idx.find_entry({score_h, h, member_prefix(member)});
    if (!loc_h) return false;
    // The member removed is already the last id, so there is nothing to move.
    if (h == j) {
        idx.erase_at(loc_h->block, loc_h->position, ZSetScoreIndex::EraseRebalancePolicy::merge_below_half);
        index.erase_slot(slot_h);
        ms.discard(h);
        ms.pop_back();
        index.after_erase();
        maybe_demote_to_small();
        return true;
    }
    // The last member moves into id h so that ids stay dense. Everything that can fail (the
    // lookups) happens before the first change; the steps after it do not fail.
    const std::string_view member_j = ms.view(j);
    const double score_j = ms.scores.at(j);
    const std::uint32_t prefix_j = member_prefix(member_j);
    const std::uint64_t slot_j = index.find_index(member_j);
    if (slot_j == ZSetMemberIndex::kNone || !idx.find_entry({score_j, j, prefix_j})) return false;
    // h is discarded while the id still describes the removed member; after the next step it
    // describes the moved one.
    ms.discard(h);
    ms.move_last_into(h);
    idx.erase_at(loc_h->block, loc_h->position, ZSetScoreIndex::EraseRebalancePolicy::merge_below_quarter);
    // The erase may have shifted or merged blocks, so the entry still filed under j is searched
    // for again. Its key has not changed, only its id will.
    const auto loc_j = idx.locate_entry({score_j, j, prefix_j});
    if (!loc_j || !idx.move_member_id_at(loc_j->block, loc_j->position, j, h)) {
        idx.replace_member_id(score_j, j, h);
    }
    index.erase_slot(slot_h);
    // The moved member's bytes hash as before, so its slot stays where it is and only the id in it
    // changes.
    index.meta_at(slot_j).set(h);
    // The last id may go only now, when neither the hash slot nor the score entry names j any
    // more.
    ms.pop_back();
    index.after_erase();
    // This can replace the whole state, leaving ms, index and idx dangling, so nothing after it
    // may use them.
    maybe_demote_to_small();
    return true;
}

bool ZSet::remove_end(bool from_max, const EndRemoval* prepared) {
    if (is_small()) {
        CompactListpack& lp = std::get<0>(value_);
        const CompactListpack::Header h = lp.header();
        if (h.count == 0) return false;
        // The first entry starts at offset 0; the last is found by stepping back from the end of
        // the payload.
        lp.erase_at(from_max ? CompactListpack::entry_before(h, h.payload).offset : 0);
        return true;
    }
    return remove_end_full(from_max, prepared);
}

// Reads only: it gathers the ids, hashes and possibly the block that the next remove_end needs,
// and starts loading them. An early return leaves valid unset, and remove_end_full then works
// everything out itself.
ZSet::EndRemoval ZSet::prefetch_remove_end(bool from_max) const noexcept {
    EndRemoval r;
    if (!is_full()) return r;
    const FullState& st = full();
    const ZSetScoreIndex& idx = *st.entries;
    const ZSetMemberStorage& ms = *st.layer->storage;
    const ZSetMemberIndex& index = st.layer->index;
    if (idx.empty() || index.capacity == 0) return r;
    const ZSetScoreIndex::Block& end = idx.block(from_max ? idx.block_count() - 1 : 0);
    r.h = end.member_id(from_max ? end.count - 1 : 0);
    r.j = static_cast<std::uint32_t>(ms.count() - 1);
    if (r.h > r.j) return r;
    // When h is itself the last id, nothing will move and the fields for j are not needed.
    if (r.h < r.j) {
        // The last id's bytes and score usually sit in lines the previous pops read (ids are
        // taken from the end), so its loads are issued first; only their targets miss.
        const std::string_view member_j = ms.view(r.j);
        r.hash_j = detail::member_index_hash32(member_j);
        index.prefetch(r.hash_j);
        // With the rank cache on, the removal finds the entry through the cache instead.
        if (idx.cache_mode() == kRankCacheOff)
            r.block_j = idx.prefetch_entry({ms.scores.at(r.j), r.j, member_prefix(member_j)});
    }
    // Hashing h's member waits for its bytes, which the caller reads next anyway.
    r.hash_h = detail::member_index_hash32(ms.view(r.h));
    index.prefetch(r.hash_h);
    r.valid = true;
    return r;
}

// Prepares for further removals from the same end by loading the bytes of the next member and the
// reference of the one after. With 10 entries in the last block and from_max set, those are
// positions 9 and 8.
void ZSet::prefetch_following_ends(bool from_max) const noexcept {
    if (!is_full()) return;
    const FullState& st = full();
    const ZSetScoreIndex& idx = *st.entries;
    const ZSetMemberStorage& ms = *st.layer->storage;
    if (idx.empty()) return;
    const ZSetScoreIndex::Block& end = idx.block(from_max ? idx.block_count() - 1 : 0);
    if (end.count == 0) return;
    const std::uint32_t next = end.member_id(from_max ? end.count - 1 : 0);
    if (next >= ms.count()) return;
    const std::string_view bytes = ms.view(next);
    if (!bytes.empty()) __builtin_prefetch(bytes.data());
    // The second look-ahead stays within this block; a neighbouring block is not visited for it.
    if (end.count < 2) return;
    const std::uint32_t after = end.member_id(from_max ? end.count - 2 : 1);
    if (after < ms.count()) __builtin_prefetch(&ms.refs[after]);
}

// remove_full for the entry at one end of the score order: its location and id come from the
// block, so only the id moved into the freed one is searched for in the score index. Both member
// index probes start loading before that search, so their cache misses overlap with its own.
bool ZSet::remove_end_full(bool from_max, const EndRemoval* prepared) {
    if (entries().empty()) return false;
    ensure_unique_mutable_state(WriteKind::member_change);
    ZSetMemberStorage& ms = member_storage();
    ZSetMemberIndex& index = members();
    ZSetScoreIndex& idx = entries();
    const std::uint64_t bh = from_max ? idx.block_count() - 1 : 0;
    const std::uint64_t ph = from_max ? idx.block(bh).count - 1 : 0;
    const std::uint32_t h = idx.block(bh).member_id(ph);
    const auto j = static_cast<std::uint32_t>(ms.count() - 1);
    if (h > j) return false;
    if (index.capacity == 0) return false;
    // A prepared record counts only if it still names the ids about to be handled; a write in
    // between may have changed the end entry or the last id.
    if (prepared != nullptr && !(prepared->valid && prepared->h == h && prepared->j == j)) prepared = nullptr;
    const std::uint32_t hash_h = prepared != nullptr ? prepared->hash_h : detail::member_index_hash32(ms.view(h));
    if (prepared == nullptr) index.prefetch(hash_h);
    // The id is known, so the slot can be found by hash and id instead of by member bytes.
    ZSetMemberMeta meta_h;
    meta_h.set(h);
    if (h == j) {
        const std::uint64_t slot_h = index.find_index_of_meta(hash_h, meta_h);
        if (slot_h == ZSetMemberIndex::kNone) return false;
        idx.erase_at(bh, ph, ZSetScoreIndex::EraseRebalancePolicy::merge_below_half);
        index.erase_slot(slot_h);
        ms.discard(h);
        ms.pop_back();
        index.after_erase();
        maybe_demote_to_small();
        prefetch_following_ends(from_max);
        return true;
    }
    // As in remove_full: every lookup before the first change.
    const std::string_view member_j = ms.view(j);
    const std::uint32_t hash_j = prepared != nullptr ? prepared->hash_j : detail::member_index_hash32(member_j);
    if (prepared == nullptr) index.prefetch(hash_j);
    const double score_j = ms.scores.at(j);
    const std::uint32_t prefix_j = member_prefix(member_j);
    const ZSetScoreEntry entry_j{score_j, j, prefix_j};
    auto found_j = prepared != nullptr && prepared->block_j != ~std::uint64_t{0}
                       ? idx.locate_entry_in(prepared->block_j, entry_j)
                       : std::nullopt;
    if (!found_j) found_j = idx.find_entry(entry_j);  // also when a private copy was made since
    if (!found_j) return false;
    const std::uint64_t slot_h = index.find_index_of_meta(hash_h, meta_h);
    if (slot_h == ZSetMemberIndex::kNone) return false;
    ZSetMemberMeta meta_j;
    meta_j.set(j);
    const std::uint64_t slot_j = index.find_index_of_meta(hash_j, meta_j);
    if (slot_j == ZSetMemberIndex::kNone) return false;
    // Read before the erase, which takes the block out of the list when this was its only entry.
    const bool block_goes = idx.block(bh).count == 1;
    ms.discard(h);
    ms.move_last_into(h);
    idx.erase_at(bh, ph, ZSetScoreIndex::EraseRebalancePolicy::merge_below_quarter);
    // Where j's entry is after the erase, unless a merge moved it; the move checks the id found
    // there and the search by score takes over when it is not j's. h now holds j's bytes and
    // score, so the entry keeps its place and prefix.
    ZSetScoreIndex::Location at = *found_j;
    // Only removal from the low end shifts j's entry. If block 0 held just the removed entry, an
    // entry in block 3 is now in block 2; otherwise one at position 5 of block 0 is now at
    // position 4.
    if (block_goes) {
        if (at.block > bh) --at.block;
    } else if (at.block == bh && at.position > ph) {
        --at.position;
    }
    if (!idx.move_member_id_at(at.block, at.position, j, h)) idx.replace_member_id(score_j, j, h);
    index.erase_slot(slot_h);
    index.meta_at(slot_j).set(h);
    ms.pop_back();
    index.after_erase();
    maybe_demote_to_small();
    // The demotion may have replaced the state, so this call fetches everything anew and does
    // nothing for the small form.
    prefetch_following_ends(from_max);
    return true;
}

std::uint64_t ZSet::remove_by_score_range(double min, bool min_exclusive, double max, bool max_exclusive,
                                          std::uint64_t* removed) {
    if (removed != nullptr) *removed = 0;
    const ZSetRangeBounds b = score_range_bounds(min, min_exclusive, max, max_exclusive);
    if (!b.valid) return 0;
    // The members are copied because each removal can move or release stored bytes. Removing by
    // name also means the shifting positions do not matter.
    const std::vector<std::string> victims = copy_members(b.start, b.count);
    std::uint64_t n = 0;
    for (const std::string& m : victims) {
        if (remove(m)) ++n;
        // Updated after each removal, so the caller still learns how many went if a later one
        // throws.
        if (removed != nullptr) *removed = n;
    }
    return n;
}

// Gives an empty result for a start past the end or a zero count, and clamps the rest: with 10
// members, first 8 and count 5 yield 2.
std::vector<std::string> ZSet::copy_members(std::uint64_t first, std::uint64_t count) const {
    std::vector<std::string> out;
    const std::uint64_t n = size();
    if (first >= n || count == 0) return out;
    // Charged: the removing commands that copy members first must fit the copy in the budget.
    reserve_memory_vector(out, std::min(count, n - first));
    for_range_members(first, count, [&](std::string_view m) { out.emplace_back(m); });
    return out;
}

// ---- reads ----------------------------------------------------------------------------------------

std::optional<double> ZSet::score(std::string_view member) const noexcept {
    if (is_small()) {
        double s;
        if (std::get<0>(value_).find(member, &s) == CompactListpack::kNotFound) return std::nullopt;
        return s;
    }
    // The hash index gives the slot, the slot the id, and the id the score; the score index is not
    // touched.
    const std::uint64_t slot = members().find_index(member);
    if (slot == ZSetMemberIndex::kNone) return std::nullopt;
    return member_storage().scores.at(members().meta_at(slot).id);
}

// The small form is in score order, so the rank is the number of entries passed. The full form
// looks up the id and score first, since the score index searches by them.
std::optional<std::uint64_t> ZSet::rank(std::string_view member) const noexcept {
    if (is_small()) {
        const CompactListpack& lp = std::get<0>(value_);
        const CompactListpack::Header h = lp.header();
        std::uint64_t off = 0;
        for (std::uint64_t i = 0; i < h.count; ++i) {
            const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
            if (e.member == member) return i;
            off += e.size;
        }
        return std::nullopt;
    }
    const std::uint64_t slot = members().find_index(member);
    if (slot == ZSetMemberIndex::kNone) return std::nullopt;
    const std::uint32_t id = members().meta_at(slot).id;
    return entries().rank({member_storage().scores.at(id), id, member_prefix(member)});
}

std::optional<std::uint64_t> ZSet::reverse_rank(std::string_view member) const noexcept {
    const auto r = rank(member);
    if (!r) return std::nullopt;
    // With 10 members, rank 3 from the low end is rank 6 from the high end.
    return size() - *r - 1;
}

// Both ends are inclusive, and negative values count from the end. For 5 members, -3 to -1 becomes
// start 2 with count 3. A start still negative after that is raised to 0.
ZSetRangeBounds ZSet::range_bounds(std::int64_t start, std::int64_t stop) const noexcept {
    const auto n = static_cast<std::int64_t>(size());
    if (n == 0) return {};
    std::int64_t s = start < 0 ? start + n : start;
    if (s < 0) s = 0;
    if (stop < 0) {
        // A negative stop is not clamped: with 5 members, -7 gives -2, which lies before any start
        // and yields an empty range.
        const std::int64_t e = stop + n;
        if (s < n && e >= s)
            return {static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e - s + 1), true};
        return {};
    }
    if (s < n && stop >= s) {
        // A stop past the end is cut to the last member: 1 to 99 over 5 members gives start 1 and
        // count 4.
        const std::int64_t e = stop < n - 1 ? stop : n - 1;
        return {static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e - s + 1), true};
    }
    return {};
}

ZSetRangeBounds ZSet::score_range_bounds(double min, bool min_exclusive, double max,
                                         bool max_exclusive) const noexcept {
    // NaN limits, inverted limits and a single score with an exclusive side select nothing.
    if (empty() || std::isnan(min) || std::isnan(max) || max < min ||
        (min == max && (min_exclusive || max_exclusive))) {
        return {};
    }
    if (is_full()) {
        const ZSetScoreIndex& idx = entries();
        if (idx.empty()) return {};
        const std::uint64_t first = idx.first_position_by_score(min, min_exclusive);
        // Finds the first position past the range, so an inclusive maximum needs the exclusive
        // search. For scores 1, 2, 2, 3 and limits 2 to 2, first is 1 and end is 3, giving two
        // entries.
        const std::uint64_t end = idx.first_position_by_score(max, !max_exclusive);
        if (first < end) return {first, end - first, true};
        return {};
    }
    const CompactListpack::Header h = std::get<0>(value_).header();
    std::uint64_t off = 0, first = 0, count = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
        off += e.size;
        const bool lo = min_exclusive ? min < e.score : min <= e.score;
        const bool hi = max_exclusive ? e.score < max : e.score <= max;
        if (lo && hi) {
            // Entries are in score order, so the matches form one run, and its first position and
            // length describe it fully.
            if (count == 0) first = i;
            ++count;
        }
    }
    if (count == 0) return {};
    return {first, count, true};
}

ZSetRangeBounds ZSet::score_range_slice(double min, bool min_exclusive, double max, bool max_exclusive,
                                        bool reverse, std::uint64_t offset,
                                        std::optional<std::uint64_t> count) const noexcept {
    const ZSetRangeBounds b = score_range_bounds(min, min_exclusive, max, max_exclusive);
    if (!b.valid || offset >= b.count) return {};
    std::uint64_t c = b.count - offset;
    if (count) {
        if (*count == 0) return {};
        c = std::min(c, *count);
    }
    // With reverse, the start is counted from the high end. For 10 members, a range at start 2
    // with count 5 and offset 1 gives 10 + 1 - 7 = 4, which is position 5 from the low end, one
    // below the range's highest.
    const std::uint64_t start = reverse ? size() + offset - (b.count + b.start) : b.start + offset;
    return {start, c, true};
}

std::vector<ZSetRangeEntry> ZSet::range(std::int64_t start, std::int64_t stop) const {
    std::vector<ZSetRangeEntry> out;
    const ZSetRangeBounds b = range_bounds(start, stop);
    if (!b.valid) return out;
    out.reserve(b.count);  // a transient result, not stored data
    for_position_range<false>(b.start, b.count, [&](std::string_view m, double s, std::string_view t) {
        out.push_back({m, s, t});
    });
    return out;
}

std::vector<ZSetRangeEntry> ZSet::reverse_range(std::int64_t start, std::int64_t stop) const {
    std::vector<ZSetRangeEntry> out;
    const ZSetRangeBounds b = range_bounds(start, stop);
    if (!b.valid) return out;
    out.reserve(b.count);  // a transient result, not stored data
    for_position_range<true>(b.start, b.count, [&](std::string_view m, double s, std::string_view t) {
        out.push_back({m, s, t});
    });
    return out;
}

// ---- housekeeping -----------------------------------------------------------------------------------

void ZSet::compact(double density) {
    if (detail::arena_compaction_suspended()) return;
    if (is_small()) {
        CompactListpack& lp = std::get<0>(value_);
        const CompactListpack::Header h = lp.header();
        if (h.count == 0) return;
        // Starts from the narrowest width and widens it for each score; the blob is rewritten only
        // if the result differs from its current width.
        ScoreWidth w = ScoreWidth::i16;
        std::uint64_t off = 0;
        for (std::uint64_t i = 0; i < h.count; ++i) {
            const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
            off += e.size;
            w = wider(w, score_width_needed(e.score));
        }
        if (w != h.width) lp.rewiden(w);
        return;
    }
    // Builds a fresh private state beside the old one, so an exception on the way leaves the set
    // as it was. Members are added in score order, so the new ids run from 0 in that order.
    const FullState& old = full();
    const ZSetOptions* o = old.options;
    const ZSetScoreIndex& old_idx = *old.entries;
    const ZSetMemberStorage& old_ms = *old.layer->storage;
    const std::vector<ZSetScoreEntry> order = old_idx.range(0, old_idx.size());
    std::uint64_t member_total = 0, text_total = 0;
    for (const ZSetScoreEntry& e : order) {
        member_total += old_ms.length(e.member_id);
        // The text is formatted only to learn its size, so that the block table can be reserved in
        // one go.
        if (o->score_string_cache) text_total += score_format::format(e.score).size();
    }
    auto st = std::make_unique<FullState>();
    st->options = o;
    st->layer =
        std::make_shared<ZSetMemberLayer>(o->score_string_cache, o->chunk_bytes, o->member_index_growth);
    ZSetMemberStorage& ms = *st->layer->storage;
    ZSetMemberIndex& index = st->layer->index;
    const std::uint64_t n = order.size();
    ms.reserve(n);
    const std::uint64_t chunk = ms.arena->chunk_bytes;
    // Rounds up to whole chunks: 100 bytes with chunks of 64 need 2 blocks.
    reserve_memory_vector(ms.arena->member_blocks, (member_total + chunk - 1) / chunk);
    if (ms.score_text) reserve_memory_vector(ms.arena->text_blocks, (text_total + chunk - 1) / chunk);
    if (n > 0) {
        // A density outside the range above 0 up to 1, NaN included, is replaced by 0.96875.
        const double d = (density > 0 && density <= 1) ? density : 0.96875;
        index.rehash(detail::member_index_capacity_for(n, d));
    }
    std::vector<ZSetScoreEntry> fresh;
    reserve_memory_vector(fresh, n);
    for (const ZSetScoreEntry& e : order) {
        const std::string_view m = old_ms.view(e.member_id);
        const std::uint32_t id = ms.push_back(m, e.score);
        const std::uint32_t h = detail::member_index_hash32(m);
        ZSetMemberMeta meta;
        meta.set(id);
        const std::uint64_t slot = index.find_insert_index(h);
        if (slot == ZSetMemberIndex::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
        index.commit_slot(slot, meta, h);
        // The prefix is left at 0, the value that find_entry takes as not yet computed.
        fresh.push_back({e.score, id, 0});
    }
    st->entries = std::make_shared<ZSetScoreIndex>(&ms, o->rank_cache_mode, target_of(o));
    st->entries->assign_sorted(fresh);
    // Releases this set's hold on the old state. The views and references into it end here, and
    // the new indexes are bound next.
    value_ = std::move(st);
    rebind_indexes();
    // Asks the allocator to hand free heap memory back to the system, which pays off only after
    // the old state has been released.
    malloc_trim(0);
}

bool ZSet::should_compact_after_removal(std::uint64_t removed) const noexcept {
    if (!is_full() || removed == 0 || empty()) return false;
    const ZSetMemberByteArena& a = *full().layer->storage->arena;
    // Needs at least 1 MiB of dead bytes and no more live than dead. Of 3,000,000 bytes with
    // 1,600,000 dead, 1,400,000 are live, so this holds.
    return a.member_dead_bytes > 0xFFFFF && a.member_dead_bytes >= a.member_bytes - a.member_dead_bytes;
}

bool ZSet::compact_after_removal_if_needed(std::uint64_t removed) noexcept {
    if (!should_compact_after_removal(removed) || detail::arena_compaction_suspended()) return false;
    // The rewrite runs in bounded steps taken by the later adds and removals; the old blocks go
    // when the last id has moved.
    return full_mut().layer->storage->begin_compaction();
}

bool ZSet::cleanup_member_index_after_removal_if_needed(std::uint64_t removed) {
    if (!is_full() || removed == 0) return false;
    ZSetMemberIndex& index = members();
    if (index.tombstones == 0) return false;
    const std::uint64_t n = index.size;
    const std::uint64_t c = index.capacity;
    // With no members left the tables are replaced by empty ones, not just reset.
    if (n == 0) {
        index.control = {};
        index.metas = {};
        index.reset_empty();
        return true;
    }
    // Takes 32/31 of the member count, rounded up, then rounds up to a multiple of 16: 100 members
    // give 104 and then 112 slots.
    std::uint64_t target = (32 * n + 30) / 31;
    target = (target + 15) & ~std::uint64_t{15};
    if (target < 16) target = 16;
    // Shrinks only when less than a quarter of the slots are in use, so 100 members in 1024 slots
    // move to 112.
    if (c > 16 && n < c / 4 && target < c) {
        index.grow_to(target);
        return true;
    }
    // Here the size is kept and the table rebuilt to clear tombstones, once there are more than
    // 4095 and at least as many as live members.
    if (index.tombstones > 4095 && index.tombstones >= n) {
        index.grow_to(c);
        return true;
    }
    return false;
}

bool ZSet::rehash_member_index_same_capacity() {
    if (!is_full()) return false;
    ZSetMemberIndex& index = members();
    if (index.capacity == 0 || index.tombstones == 0) return false;
    index.rehash(index.capacity);
    return true;
}

ZSetMemoryStats ZSet::memory_stats(const ZSetOptions* options) const noexcept {
    ZSetMemoryStats s;
    if (is_small()) {
        const CompactListpack& lp = std::get<0>(value_);
        const CompactListpack::Header h = lp.header();
        s.member_count = h.count;
        // The small form keeps no options of its own, so the mode comes from the caller's, or is 0
        // without them.
        s.rank_cache_mode = options != nullptr ? options->rank_cache_mode : 0;
        s.score_width = static_cast<std::uint8_t>(h.width);
        s.member_storage_bytes = std::uint64_t{h.payload} + 4;
        if (lp.blob() != nullptr) {
            s.member_storage_allocated_bytes = std::uint64_t{h.payload} + 8;
            s.total_allocated_bytes = std::uint64_t{h.payload} + 8;
        }
        return s;
    }
    if (!std::get<1>(value_)) return s;
    const FullState& st = full();
    const ZSetMemberStorage& ms = *st.layer->storage;
    const ZSetMemberByteArena& a = *ms.arena;
    const ZSetMemberIndex& index = st.layer->index;
    const ZSetScoreIndex& idx = *st.entries;
    // Shared parts are divided by their number of owners, so that figures added up over the
    // sharing sets do not count them repeatedly. An index of 4096 bytes shared by two sets shows
    // as 2048 in each.
    const std::uint64_t L = static_cast<std::uint64_t>(st.layer.use_count());
    const std::uint64_t T = static_cast<std::uint64_t>(st.entries.use_count());
    auto div = [](std::uint64_t x, std::uint64_t d) -> std::uint64_t { return d == 0 ? 0 : x / d; };
    s.member_count = idx.size();
    s.rank_cache_mode = idx.cache_mode();
    s.score_width = static_cast<std::uint8_t>(ms.scores.width());
    s.member_storage_bytes = a.member_bytes;
    s.member_dead_bytes = a.member_dead_bytes;
    // Both arenas while a compaction runs; each is divided among the storages sharing it.
    std::uint64_t arena_share = 0, text_share = 0;
    for (const std::shared_ptr<ZSetMemberByteArena>* p : {&ms.arena, &ms.fresh}) {
        if (!*p) continue;
        const ZSetMemberByteArena& x = **p;
        const std::uint64_t sharers = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(p->use_count()));
        const std::uint64_t bytes = x.member_accounted_bytes + x.text_accounted_bytes +
                                    (x.member_blocks.capacity() + x.text_blocks.capacity()) * 16 + 152;
        // Rounds up: 1001 bytes among two sharers count as 501 for each.
        arena_share += (bytes + sharers - 1) / sharers;
        text_share += (x.text_blocks.capacity() * 16 + x.text_accounted_bytes + sharers - 1) / sharers;
    }
    s.member_storage_allocated_bytes = div(ms.table_bytes() + arena_share, L);
    s.member_ref_capacity = ms.refs.capacity();
    s.score_string_cache_bytes = a.text_bytes;
    s.score_string_cache_ref_capacity = ms.score_texts.capacity();
    s.score_string_cache_allocated_bytes = div(ms.score_texts.allocated_bytes() + text_share, L);
    s.member_index_capacity = index.capacity;
    s.member_index_tombstones = index.tombstones;
    s.member_index_allocated_bytes = div(index.allocated_bytes(), L);
    s.layer_sharers = L;
    s.index_sharers = T;
    s.score_entry_count = idx.size();
    s.score_block_count = idx.block_count();
    s.score_block_capacity_sum = idx.block_capacity_sum();
    s.rank_location_cache_allocated_bytes = div(idx.location_cache_bytes(), T);
    s.score_index_allocated_bytes = div(idx.allocated_bytes(), T);
    // The text share is already inside the arena share, so the score string figure is reported
    // apart and not added again.
    s.total_allocated_bytes = s.member_storage_allocated_bytes + s.member_index_allocated_bytes +
                              div(264, T) + s.score_index_allocated_bytes + div(232, L) + 40;
    return s;
}

bool ZSet::check_invariants() const noexcept { return invariant_failure() == nullptr; }

// Returns a text naming the first rule found broken, or null when all hold. Pointers and counts
// are checked before the loops, which rely on ids below the count.
const char* ZSet::invariant_failure() const noexcept {
    if (is_small()) return std::get<0>(value_).check_invariants() ? nullptr : "(S) small blob";
    if (!std::get<1>(value_)) return "(3) null state";
    const FullState& st = full();
    const ZSetMemberStorage& ms = *st.layer->storage;
    const ZSetMemberIndex& index = st.layer->index;
    const ZSetScoreIndex& idx = *st.entries;
    if (index.storage != &ms || idx.member_storage() != &ms) return "(3) storage pointers";
    if (!ms.check_invariants()) return "(1) member storage";
    const std::uint64_t n = ms.count();
    if (index.size != n) return "(1) member index size";
    try {
        index.check_invariants();
    } catch (...) {
        return "(1) member index";
    }
    std::vector<bool> seen(n, false);
    bool ids_ok = true;
    index.for_each_slot([&](std::uint64_t, const ZSetMemberMeta& meta) {
        // With the slot count equal to the member count, distinct ids below n mean that each id
        // has exactly one slot.
        if (meta.id >= n || seen[meta.id]) {
            ids_ok = false;
            return;
        }
        seen[meta.id] = true;
    });
    if (!ids_ok) return "(1) member index ids";
    if (idx.size() != n) return "(2) score entry count";
    if (idx.check_invariants() != nullptr) return idx.check_invariants();
    for (std::uint64_t id = 0; id < n; ++id) {
        // Uses the full search and not find_entry, so the check neither relies on the rank cache
        // nor changes its hints.
        const auto loc =
            idx.locate_entry({ms.scores.at(id), static_cast<std::uint32_t>(id), member_prefix(ms.view(id))});
        if (!loc) return "(2) member without its score entry";
    }
    return nullptr;
}

}  // namespace skelda::core
