/*
 * Maps fields to values in one of two forms behind a single handle. The small form is one packed
 * blob in the keyspace arena, and most changes build a new blob in thread-local scratch and
 * install it. The full form is a heap FullState that joins a storage of dense ids with a classic
 * or real-time field index. Writes try the small form first and convert through ensure_full when
 * something does not fit; erasing and compacting can turn a classic hash small again. The word
 * carries the context pointer and the flag bits, and the full bit decides how handle is read.
 */
#include "types/hash/hash.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block.h"

namespace skelda::core {

namespace {

using Classic = HashIndex::Classic;
using RealTime = HashIndex::RealTime;

// Scratch of the small form's changes; belongs to the thread and keeps its capacity.
struct SmallScratch {
    std::string blob;                            // the new blob, built before the arena sees it
    std::vector<HashListpack::Pending> pending;  // entries of the rebuild
    std::string encoded;                         // encoded fields and values of this call
    // Offsets instead of pointers, because `encoded` may move while it grows; views are cut from
    // it once it is complete.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // (offset, length) into `encoded`
    std::string field;                                           // one encoded field
    std::string value;                                           // one encoded value
    std::vector<std::uint32_t> positions;                        // entries an erase removes
};
// One set per thread, shared by every hash, so its contents hold only until the next small-form
// call on the same thread, lookups included.
thread_local SmallScratch scratch;

// Replaces whatever `out` held, and sizes it exactly before the bytes are written.
void encode_into(std::string& out, std::string_view text, StringEncodingOptions options,
                 StringCompressionMode mode) {
    const EncodedString e(text, options, mode);
    out.resize(e.encoded_size());
    if (e.encoded_size() != 0) e.write_to(out.data());
}

// Appends the encoded text to scratch.encoded; its span.
std::pair<std::uint64_t, std::uint64_t> encode_append(std::string_view text, StringEncodingOptions options,
                                                      StringCompressionMode mode) {
    const EncodedString e(text, options, mode);
    // The span starts where the buffer ended before this call: with 10 bytes present, a text that
    // encodes to 4 bytes gets {10, 4}.
    const std::uint64_t at = scratch.encoded.size();
    scratch.encoded.resize(at + e.encoded_size());
    if (e.encoded_size() != 0) e.write_to(scratch.encoded.data() + at);
    return {at, e.encoded_size()};
}

// Slots needed for n fields at the given density, rounded up to a multiple of 16. For 100 fields
// at 0.97 the quotient is 103, which becomes 112; a single field gets the minimum of 16. The max
// with n keeps a density above 1 from giving fewer slots than fields.
std::uint64_t index_capacity_for(std::uint64_t n, double density) {
    if (n == 0) return 0;
    std::uint64_t c = static_cast<std::uint64_t>(std::floor(static_cast<double>(n) / density));
    c = std::max(c, n);
    c = (c + 15) & ~std::uint64_t{15};
    return std::max<std::uint64_t>(c, 16);
}

// Computed from the index's own counters. The directory table adds four bytes per slot, and only
// when the index has one.
std::uint64_t rt_index_bytes(const RealTime& rt) noexcept {
    std::uint64_t b = 144 * rt.held_buckets + 2048 * rt.directories + 336;
    if (rt.directory_table != nullptr && rt.arena != nullptr) b += 4 * rt.arena->table_length;
    return b;
}

// Inserts an id known to be new into a full state's index.
void insert_new_id(Hash::FullState& st, std::uint32_t id) {
    // The field must already be in storage under this id, since its bytes are read back from there
    // to be hashed. Callers therefore push to storage first and pass the id that returns.
    ZSetMemberMeta meta;
    meta.set(id);
    const std::string_view field = st.storage.view(id);
    if (st.rt != nullptr) {
        st.rt->insert_absent(field, meta);
        return;
    }
    Classic& ci = st.index.classic();
    const std::uint32_t h = detail::member_index_hash32(field);
    std::uint64_t slot = ci.find_insert_index(h);
    // Tombstones count as used slots here. Making room changes the table, so the slot found before
    // it is void and the search is repeated.
    if (slot == Classic::kNone || ci.size + ci.tombstones + 1 > Classic::load_limit(ci.capacity)) {
        ci.make_room_for_one(Classic::Growth::one_step);
        slot = ci.find_insert_index(h);
    }
    if (slot == Classic::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
    ci.commit_slot(slot, meta, h);
}

}  // namespace

// rt_arena points at a shared slot, so the arena is created for the first real-time hash that
// needs it and reused by the later ones.
const std::shared_ptr<HashRtArena>& HashContext::ensure_realtime_arena() {
    if (!*rt_arena) *rt_arena = std::make_shared<HashRtArena>(options.rt_index_bytes);
    return *rt_arena;
}

// ---------------------------------------------------------------- construction

void Hash::make_full_state(std::uint64_t expected_fields) {
    // handle and word change only in the last two lines, so an exception before them leaves the
    // hash as it was. The handle is then overwritten without retiring a blob it may name; a caller
    // that has one must have saved it, as ensure_full does.
    HashContext* ctx = context();
    detail::charge_active_budget(kFullFixedBytes);
    auto st = std::make_unique<FullState>();
    // The index keeps the address of this storage, so the storage is set up first and the
    // FullState stays at one heap address for its whole life.
    st->storage = HashStorage(ctx->options.chunk_bytes, ctx->growth(), ctx->options.compaction_knapsack,
                              ctx->options.string_encoding);
    if (is_realtime()) {
        auto rt = std::make_unique<RealTime>(&st->storage, ctx->ensure_realtime_arena());
        // A plain pointer to the index that the variant owns; it saves looking into the variant
        // and tells the two index kinds apart.
        st->rt = rt.get();
        st->index.index.emplace<1>(std::move(rt));
        st->rt->reserve_for_density(expected_fields, 0.97);
    } else {
        st->index.index.emplace<0>(Classic(&st->storage, ctx->growth()));
        // With no fields expected the table keeps capacity 0, and full_set gives it its first 16
        // slots.
        if (expected_fields > 0) st->index.classic().rehash(index_capacity_for(expected_fields, 0.97));
    }
    st->storage.reserve_additional(expected_fields);
    // From here the handle owns the state, and destroy_representation or a demotion deletes it.
    handle = reinterpret_cast<std::uint64_t>(st.release());
    word |= kFullBit;
}

// Overwrites both fields without freeing anything, so the hash must not own a representation yet.
// The flags share the word with the context pointer, which works because alignment leaves the
// pointer's low bits zero.
void Hash::init_empty(HashContext* ctx, bool realtime) {
    word = reinterpret_cast<std::uintptr_t>(ctx) | (realtime ? kRealTimeBit : 0);
    handle = kNoBlob;
    // A real-time hash, or a context whose small-form limit is 0, is full from the start, even
    // when empty.
    if (realtime || ctx->listpack_limit() == 0) {
        try {
            make_full_state(0);
        } catch (...) {
            // Leaves an empty hash without a state, so a later destroy_representation finds
            // nothing to free.
            word &= ~kFullBit;
            handle = kNoBlob;
            throw;
        }
    }
}

std::uint64_t Hash::size() const noexcept {
    if (is_full()) return full().storage.count();
    return handle == kNoBlob ? 0 : HashListpack::header(blob()).count;
}

// The handle holds the block in its upper 32 bits and the offset in its lower 32:
// 0x0000000300000040 is block 3, offset 64. A reservation in the arena may move the blob, so the
// pointer must not be kept across one.
const char* Hash::blob() const noexcept {
    if (is_full() || handle == kNoBlob) return nullptr;
    return context()->arena->at(static_cast<std::uint32_t>(handle >> 32), static_cast<std::uint32_t>(handle));
}

std::uint64_t Hash::compact_blob_bytes() const noexcept { return HashListpack::blob_bytes(blob()); }

// The bytes must not lie in the arena itself, because reserving may replace the block they are in.
// The new run is reserved before the old one is retired, so a refused reservation leaves the old
// blob installed.
void Hash::install_blob(std::string_view bytes) {
    KeyspaceStorage& arena = *context()->arena;
    // The old size is read from the stored blob, so it has to be taken before anything is written
    // over it.
    const std::uint64_t old = compact_blob_bytes();
    if (bytes.size() > HashListpack::kMaxBlobBytes) throw std::length_error(kObjectBlobTooLarge);
    // A hash built field by field is usually the last run of the block: the new blob takes the
    // old one's place instead of leaving it dead.
    if (handle != kNoBlob) {
        // On success the run keeps its place, so the handle stays valid and nothing is retired.
        char* at = arena.reuse_last_run(static_cast<std::uint32_t>(handle >> 32), static_cast<std::uint32_t>(handle),
                                        old, bytes.size());
        if (at != nullptr) {
            std::memmove(at, bytes.data(), bytes.size());
            return;
        }
    }
    const RunReservationSplit r = arena.reserve(bytes.size());
    std::memcpy(r.data, bytes.data(), bytes.size());
    arena.retire(static_cast<std::uint32_t>(handle >> 32), old);
    handle = (std::uint64_t{r.block} << 32) | r.offset;
}

// Needs a blob. Its size is read while the handle still names it, and only then is the handle
// cleared.
void Hash::retire_blob() noexcept {
    context()->arena->retire(static_cast<std::uint32_t>(handle >> 32), compact_blob_bytes());
    handle = kNoBlob;
}

// A zero word is a hash that was never initialised and has no context to ask. Otherwise the
// context and the real-time bit stay in the word and only the contents go.
void Hash::destroy_representation() noexcept {
    if (word == 0) return;
    if (is_full()) {
        delete &full();
    } else if (handle != kNoBlob) {
        retire_blob();
    }
    word &= ~kFullBit;
    handle = kNoBlob;
}

// Asks whether the arena is due for maintenance and leaves the work to the hook; without a hook
// nothing happens.
void Hash::maybe_compact_keyspace() const {
    const HashContext* ctx = context();
    if (ctx->compaction_hook == nullptr) return;
    const KeyspaceStorage& a = *ctx->arena;
    if (a.maintenance_due()) ctx->compaction_hook(ctx->hook_user);
}

// ---------------------------------------------------------------- lookups

std::optional<std::uint32_t> Hash::find_id(std::string_view field) const noexcept {
    // Needs the full form. The id is copied out because the entry may move when the index changes.
    const ZSetMemberMeta* m = full().index.find(field);
    if (m == nullptr) return std::nullopt;
    return m->id;
}

// The view points into the storage or the blob, not into scratch, so it holds until a write moves
// or replaces those bytes.
std::optional<EncodedStringView> Hash::get(std::string_view field) const {
    if (is_full()) {
        const auto id = find_id(field);
        if (!id) return std::nullopt;
        const HashStorage& s = full().storage;
        return EncodedStringView(s.encoded_value(*id), {}, !s.encoding.verbatim());
    }
    const char* b = blob();
    if (b == nullptr) return std::nullopt;
    const StringEncodingOptions opts = context()->options.string_encoding;
    // A field the small form does not admit cannot be in the blob, so the answer is absent without
    // a search. The size test below rests on the same reason.
    if (!HashListpack::field_allowed(field, opts)) return std::nullopt;
    // Fields are encoded with compression forbidden both here and when stored, so comparing
    // encoded bytes is enough to find them. The tag comes from the plain field text.
    encode_into(scratch.field, field, opts, StringCompressionMode::forbid);
    if (scratch.field.size() > HashListpack::kMaxEncodedPart) return std::nullopt;
    const HashListpack::Header h = HashListpack::header(b);
    const std::int64_t i = HashListpack::find(h, scratch.field, HashListpack::tag_of(field));
    if (i < 0) return std::nullopt;
    return EncodedStringView(HashListpack::entry(h, static_cast<std::uint32_t>(i)).value, {},
                             !opts.verbatim());
}

// ---------------------------------------------------------------- writes

int Hash::full_set(std::string_view field, std::string_view value, bool only_if_absent, bool* updated) {
    // Returns 1 for a new field and 0 for one already there. `updated` is set only when a value
    // was overwritten, because that is what leaves dead bytes for the caller to compact; it is not
    // reset here.
    FullState& st = full();
    if (st.rt != nullptr) {
        std::optional<std::uint32_t> found;
        // The index calls the first function for a field it has and the second to create an entry.
        // The value of an existing field is changed only after the call returns, so storage does
        // not change under the index.
        st.rt->find_or_emplace(
            field, [&](ZSetMemberMeta& m) { found = m.id; },
            [&] {
                ZSetMemberMeta m;
                m.set(st.storage.push_back(field, value));
                return m;
            },
            true);
        if (!found) return 1;
        if (only_if_absent) return 0;
        st.storage.set_value(*found, value);
        if (updated) *updated = true;
        return 0;
    }
    Classic& ci = st.index.classic();
    // An index made for no fields has no slots, and the search below needs some.
    if (ci.capacity == 0) ci.rehash(16);
    const std::uint32_t h = detail::member_index_hash32(field);
    auto [slot, found] = ci.find_or_insert_index_with_hash(field, h);
    if (found) {
        if (only_if_absent) return 0;
        st.storage.set_value(ci.meta_at(slot).id, value);
        if (updated) *updated = true;
        return 0;
    }
    // An existing field has returned by now, so overwriting never grows the table.
    if (slot == Classic::kNone || ci.size + ci.tombstones + 1 > Classic::load_limit(ci.capacity)) {
        ci.make_room_for_one(Classic::Growth::one_step);
        slot = ci.find_insert_index(h);
    }
    if (slot == Classic::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
    ZSetMemberMeta meta;
    // Room in the index is made before the push, so a refused growth leaves no stored field that
    // the index lacks. The slot is committed last, once the id exists.
    meta.set(st.storage.push_back(field, value));
    ci.commit_slot(slot, meta, h);
    return 1;
}

namespace {

// A blob of its own block in the key arena (a run of at least the arena's own-block size) that
// gains an entry grows in place while the block's pages still hold it and no other holder shares
// the block (a snapshot's): adding fields one by one then copies the blob once per page of growth
// rather than once per field. The block's used bytes follow the blob. False leaves all as it was.
bool append_in_own_block(Hash& hash, KeyspaceStorage& arena, const HashListpack::Pending& entry) {
    // A run with a block of its own begins at offset 0, so a nonzero lower half of the handle
    // rules this path out at once.
    if (hash.handle == Hash::kNoBlob || static_cast<std::uint32_t>(hash.handle) != 0) return false;
    const auto b = static_cast<std::uint32_t>(hash.handle >> 32);
    KeyspaceStorage::BlockMeta& meta = arena.meta[b];
    const PageBlock& block = arena.blocks[b];
    const std::uint64_t old_bytes = HashListpack::blob_bytes(block.get());
    const std::uint64_t new_bytes =
        old_bytes + 3 + HashListpack::entry_bytes(entry.field.size(), entry.value.size());
    // used equal to the blob's size, with nothing dead, means the blob is all the block holds, so
    // growing it cannot run into another value.
    if ((meta.flags & KeyspaceStorage::kOwnBlock) == 0 || meta.used != old_bytes || meta.dead != 0 ||
        block.use_count() != 1 || new_bytes > page_block_size(block)) {
        return false;
    }
    HashListpack::append_in_place(block.get(), entry);
    meta.used = static_cast<std::uint32_t>(new_bytes);
    // Only the growth is new to the arena's total; the bytes already there were counted when the
    // blob was placed.
    arena.appended_bytes += new_bytes - old_bytes;
    return true;
}

// The small form's set: -1 does not fit (nothing changed); 0 present and nothing to install
// (same value, overwritten in place, or set_nx of a present field); 1 added and 2 updated, with
// the new blob waiting in the scratch; 3 added in place, nothing to install.
int small_set(Hash& hash, std::string_view field, std::string_view value, bool only_if_absent,
              std::uint64_t limit, StringEncodingOptions opts, KeyspaceStorage& arena) {
    // The -1 results come before any change to the hash, so the caller can convert and repeat the
    // whole operation in the full form.
    if (!HashListpack::field_allowed(field, opts)) return -1;
    encode_into(scratch.field, field, opts, StringCompressionMode::forbid);
    // Values may be compressed because they are not searched by their bytes; fields are, so they
    // are not.
    encode_into(scratch.value, value, opts, StringCompressionMode::allow);
    if (scratch.field.size() > HashListpack::kMaxEncodedPart ||
        scratch.value.size() > HashListpack::kMaxEncodedPart) {
        return -1;
    }
    const std::uint8_t tag = HashListpack::tag_of(field);
    const char* b = hash.blob();
    // h.count and h.payload are used below even when there is no blob, so the header of a null
    // blob has to read as empty.
    const HashListpack::Header h = HashListpack::header(b);
    const std::int64_t i = b == nullptr ? -1 : HashListpack::find(h, scratch.field, tag);
    const std::uint32_t e_new = HashListpack::entry_bytes(scratch.field.size(), scratch.value.size());
    if (i >= 0) {
        if (only_if_absent) return 0;
        const HashListpack::Entry e = HashListpack::entry(h, static_cast<std::uint32_t>(i));
        // Equal encoded bytes need no write, which spares an arena reservation and dead bytes.
        if (e.value == scratch.value) return 0;
        const auto block = static_cast<std::uint32_t>(hash.handle >> 32);
        // The holder count matters because writing in place would also change the block for
        // whoever shares it; with a second holder a new blob is built instead.
        if (e.value.size() == scratch.value.size() && arena.blocks[block].use_count() == 1) {
            // Same encoded length: overwrite in place, no allocation, no dead bytes.
            std::memcpy(const_cast<char*>(e.value.data()), scratch.value.data(), scratch.value.size());
            return 0;
        }
        // Replacing keeps the entry count, so the limit is passed as the largest number and only
        // the size can refuse. The payload is counted with the old entry taken out and the new one
        // put in.
        if (!HashListpack::fits(h.count, std::uint64_t{h.payload} - e.size + e_new, ~std::uint64_t{0}))
            return -1;
        HashListpack::build_replaced(scratch.blob, b, static_cast<std::uint32_t>(i), scratch.value);
        return 2;
    }
    // Here the count rises by one and the configured limit applies: at a limit of 128, a hash of
    // 128 entries refuses the next field and is converted.
    if (!HashListpack::fits(std::uint64_t{h.count} + 1, std::uint64_t{h.payload} + e_new, limit)) return -1;
    const HashListpack::Pending added{scratch.field, scratch.value, tag};
    if (append_in_own_block(hash, arena, added)) return 3;
    HashListpack::build_appended(scratch.blob, b, added);
    return 1;
}

}  // namespace

// Returns 1 when the field was added and 0 when it already existed, whether or not its value
// changed.
int Hash::set(std::string_view field, std::string_view value) {
    if (field.size() > kHashMaxFieldBytes) throw std::length_error(kHashFieldTooLarge);
    if (!is_full()) {
        HashContext* ctx = context();
        const int r = small_set(*this, field, value, false, ctx->listpack_limit(),
                                ctx->options.string_encoding, *ctx->arena);
        if (r >= 0) {
            // Only results 1 and 2 leave a blob in scratch; after 0 and 3 the scratch blob belongs
            // to some earlier call and must not be installed.
            if (r == 1 || r == 2) install_blob(scratch.blob);
            return r == 1 || r == 3 ? 1 : 0;
        }
        ensure_full();
    }
    bool updated = false;
    const int r = full_set(field, value, false, &updated);
    // Adding a field leaves no dead bytes, so compaction is considered only after an overwrite.
    if (updated) maybe_compact();
    return r;
}

bool Hash::set_nx(std::string_view field, std::string_view value) {
    if (field.size() > kHashMaxFieldBytes) throw std::length_error(kHashFieldTooLarge);
    if (!is_full()) {
        HashContext* ctx = context();
        const int r = small_set(*this, field, value, true, ctx->listpack_limit(),
                                ctx->options.string_encoding, *ctx->arena);
        if (r >= 0) {
            // Result 2 cannot occur here, because a present field returns 0 before its value is
            // compared.
            if (r == 1) install_blob(scratch.blob);
            return r == 1 || r == 3;
        }
        ensure_full();
    }
    return full_set(field, value, true, nullptr) == 1;
}

// Returns how many fields were added; when a field is named twice the later value wins. `applied`
// is set only in the full form, after each stored pair, so that a caller catching an exception
// knows some pairs are in. The blob path installs everything in one step and leaves the flag
// alone.
std::uint64_t Hash::set_many(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                             bool* applied) {
    if (pairs.empty()) return 0;
    HashContext* ctx = context();
    const StringEncodingOptions opts = ctx->options.string_encoding;
    // Every pair is checked before the first is stored, so one oversized field or value refuses
    // the whole call with nothing changed.
    for (const auto& [f, v] : pairs) {
        if (f.size() > kHashMaxFieldBytes) throw std::length_error(kHashFieldTooLarge);
        if (!string_value_fits(v, opts)) throw std::length_error(kHashValueCannotFit);
    }
    if (!is_full()) {
        // Build the whole blob once; any pair that does not fit sends everything to the full form.
        bool fits = true;
        std::uint64_t added = 0;
        scratch.encoded.clear();
        scratch.spans.clear();
        for (const auto& [f, v] : pairs) {
            if (!HashListpack::field_allowed(f, opts)) {
                fits = false;
                break;
            }
            const auto fs = encode_append(f, opts, StringCompressionMode::forbid);
            const auto vs = encode_append(v, opts, StringCompressionMode::allow);
            if (fs.second > HashListpack::kMaxEncodedPart || vs.second > HashListpack::kMaxEncodedPart) {
                fits = false;
                break;
            }
            // Two spans per pair: the field of pair k is at 2k and its value at 2k + 1.
            scratch.spans.push_back(fs);
            scratch.spans.push_back(vs);
        }
        if (fits) {
            const char* b = blob();
            const HashListpack::Header h = HashListpack::header(b);
            scratch.pending.clear();
            // Stored entries come first and in blob order, so a position found in the blob is also
            // the index into pending, and the fields this call adds start at h.count.
            HashListpack::collect(b, scratch.pending);
            const std::string_view enc = scratch.encoded;
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                const std::string_view fe =
                    enc.substr(scratch.spans[2 * k].first, scratch.spans[2 * k].second);
                const std::string_view ve =
                    enc.substr(scratch.spans[2 * k + 1].first, scratch.spans[2 * k + 1].second);
                const std::uint8_t tag = HashListpack::tag_of(pairs[k].first);
                // Fields already stored are found through the blob's tags; only the fields this
                // call adds are searched one by one (a field named twice in one call).
                bool found = false;
                const std::int64_t at = HashListpack::find(h, fe, tag);
                if (at >= 0) {
                    scratch.pending[static_cast<std::size_t>(at)].value = ve;
                    found = true;
                }
                // Suppose the blob holds a, and the call names a, b, b. The first is found at 0, b
                // is pushed at 1, and the second b is met at p = 1 and just replaces the value, so
                // added is 1.
                for (std::size_t p = h.count; !found && p < scratch.pending.size(); ++p) {
                    if (scratch.pending[p].tag == tag && scratch.pending[p].field == fe) {
                        scratch.pending[p].value = ve;
                        found = true;
                    }
                }
                if (!found) {
                    scratch.pending.push_back(HashListpack::Pending{fe, ve, tag});
                    ++added;
                }
            }
            // Summed only after all pairs are merged, since a later duplicate may have changed a
            // value's length.
            std::uint64_t payload = 0;
            for (const auto& p : scratch.pending)
                payload += HashListpack::entry_bytes(p.field.size(), p.value.size());
            if (HashListpack::fits(scratch.pending.size(), payload, ctx->listpack_limit())) {
                HashListpack::build(scratch.blob, scratch.pending);
                install_blob(scratch.blob);
                return added;
            }
        }
        ensure_full();
    }
    FullState& st = full();
    // pairs.size() is an upper bound: fields already present or named twice take no new id.
    st.storage.reserve_additional(pairs.size());
    if (st.rt != nullptr) {
        // The real-time index is sized ahead only while it is empty and no split or merge is under
        // way; otherwise it grows as the pairs go in.
        if (st.rt->entries == 0 && !st.rt->splitting && !st.rt->merging)
            st.rt->reserve_for_density(pairs.size(), 0.0);
    } else {
        Classic& ci = st.index.classic();
        const std::uint64_t needed = ci.size + pairs.size();
        // Catches a sum that wrapped around, which would otherwise ask for a table far too small.
        if (needed < ci.size) throw std::length_error(kMemberIndexSizeOverflow);
        // Tombstones count when deciding whether to grow, but the new capacity is chosen for the
        // live entries plus the new pairs alone.
        if (ci.size + ci.tombstones + pairs.size() > Classic::load_limit(ci.capacity)) {
            std::uint64_t c = ci.capacity == 0 ? 16 : ci.capacity;
            // Repeats the growth step until the table is large enough, so that one rebuild serves
            // the whole batch. With growth 1.1, 16 slots give 17.6, cut to 17 and rounded up to
            // 32; the next step gives 35 and then 48. If rounding gains nothing, 16 slots are
            // added, so the loop ends even with a factor of 1.
            while (needed > Classic::load_limit(c)) {
                const double g = std::floor(static_cast<double>(c) * ci.growth);
                // A product of 2^32 or more is not converted; a value beyond kMaxCapacity takes
                // its place.
                std::uint64_t t = g >= 4294967296.0
                                      ? Classic::kMaxCapacity + 16
                                      : ((static_cast<std::uint64_t>(g) + 15) & ~std::uint64_t{15});
                if (t < 16) t = 16;
                c = t > c ? t : c + 16;
            }
            ci.grow_to(c);
        }
    }
    std::uint64_t added = 0;
    bool any_update = false;
    for (const auto& [f, v] : pairs) {
        added += static_cast<std::uint64_t>(full_set(f, v, false, &any_update));
        if (applied) *applied = true;
    }
    // One check for the whole batch instead of one after each overwritten pair.
    if (any_update) maybe_compact();
    return added;
}

// ---------------------------------------------------------------- removal

bool Hash::erase_full(std::string_view field) {
    // Ids are dense, 0 to count - 1, so the last field takes over the erased id. Erasing id 1 of 5
    // points the index entry of id 4 at 1 and then moves that field's storage entry to 1.
    FullState& st = full();
    const auto found = find_id(field);
    if (!found) return false;
    HashStorage& s = st.storage;
    const std::uint64_t id = *found;
    const std::uint64_t last = s.count() - 1;
    // Done before anything is changed, so a refused allocation here leaves the field in place. It
    // gives the erased id's slot what it needs to take over the last field's relocated position.
    if (id != last && s.relocated(last) != HashStorage::kNoPosition) s.ensure_relocation_block(id);
    s.mark_dead(id);
    auto finish = [&] {
        // The last field is looked up by its bytes under its old id, so its index entry must be
        // changed before move_last_into ends that id. If the erased field is itself the last,
        // there is nothing to repoint.
        if (id != last) {
            ZSetMemberMeta* moved = st.index.find(s.view(last));
            if (moved != nullptr) moved->set(id);
        }
        s.move_last_into(id);
    };
    try {
        st.index.erase(field);
    } catch (...) {
        // The entry is gone already (a real-time maintenance step failed after it).
        finish();
        throw;
    }
    finish();
    return true;
}

// Returns how many fields were removed; absent names are skipped. removed_before_throw is kept up
// to date after each removal in the full form, so the count survives an exception.
std::uint64_t Hash::erase_many(std::span<const std::string_view> fields,
                               std::uint64_t* removed_before_throw) {
    std::uint64_t removed = 0;
    if (removed_before_throw) *removed_before_throw = 0;
    if (is_full()) {
        try {
            for (const std::string_view f : fields) {
                if (erase_full(f)) {
                    ++removed;
                    if (removed_before_throw) *removed_before_throw = removed;
                }
            }
        } catch (...) {
            throw;
        }
        if (removed != 0) {
            // Compaction comes first because it needs the full form, which the demotion may end.
            maybe_compact();
            maybe_demote_to_small();
        }
        return removed;
    }
    const char* b = blob();
    if (b == nullptr) return 0;
    const StringEncodingOptions opts = context()->options.string_encoding;
    const HashListpack::Header h = HashListpack::header(b);
    // The positions of the fields present, each once, in blob order.
    scratch.positions.clear();
    for (const std::string_view f : fields) {
        if (!HashListpack::field_allowed(f, opts)) continue;
        encode_into(scratch.field, f, opts, StringCompressionMode::forbid);
        const std::int64_t at = HashListpack::find(h, scratch.field, HashListpack::tag_of(f));
        if (at >= 0) scratch.positions.push_back(static_cast<std::uint32_t>(at));
    }
    // A field named twice is found twice, so the positions are sorted and made unique: 4, 1, 4
    // becomes 1, 4.
    std::sort(scratch.positions.begin(), scratch.positions.end());
    scratch.positions.erase(std::unique(scratch.positions.begin(), scratch.positions.end()),
                            scratch.positions.end());
    removed = scratch.positions.size();
    if (removed == 0) return 0;
    // An empty small hash has no blob at all, so the run is retired and no empty blob is built.
    if (removed == h.count) {
        retire_blob();
    } else if (removed == 1) {
        HashListpack::build_without(scratch.blob, b, scratch.positions[0]);
        install_blob(scratch.blob);
    } else {
        scratch.pending.clear();
        HashListpack::collect(b, scratch.pending);
        std::size_t kept = 0;
        std::size_t next = 0;
        // Filters in place: kept never passes i, so no entry is overwritten before it is read.
        // With positions 1 and 4 out of six entries, 0, 2, 3 and 5 remain in order.
        for (std::size_t i = 0; i < scratch.pending.size(); ++i) {
            if (next < scratch.positions.size() && scratch.positions[next] == i) {
                ++next;
                continue;
            }
            scratch.pending[kept++] = scratch.pending[i];
        }
        scratch.pending.resize(kept);
        HashListpack::build(scratch.blob, scratch.pending);
        install_blob(scratch.blob);
    }
    return removed;
}

// ---------------------------------------------------------------- conversions

void Hash::ensure_full() {
    if (is_full()) return;
    const char* b = blob();
    const HashListpack::Header h = HashListpack::header(b);
    // make_full_state replaces the handle, so the old one is kept to restore it after a failure
    // and to retire the blob at the end. Until then the blob is only read.
    const std::uint64_t old_handle = handle;
    const std::uint64_t old_bytes = compact_blob_bytes();
    const bool encoded = !context()->options.string_encoding.verbatim();
    try {
        make_full_state(h.count);
        FullState& st = full();
        std::string field, value;
        for (std::uint32_t i = 0; i < h.count; ++i) {
            const HashListpack::Entry e = HashListpack::entry(h, i);
            // Both parts are decoded first, because push_back takes plain text and encodes it for
            // the storage itself.
            field = EncodedStringView(e.field, {}, encoded).to_string();
            value = EncodedStringView(e.value, {}, encoded).to_string();
            insert_new_id(st, st.storage.push_back(field, value));
        }
    } catch (...) {
        // When make_full_state was what failed, the full bit is not set and there is no state to
        // delete.
        if (is_full()) delete &full();
        word &= ~kFullBit;
        handle = old_handle;
        throw;
    }
    // Retired only after every entry has been copied; up to here the blob could still become the
    // hash's contents again.
    context()->arena->retire(static_cast<std::uint32_t>(old_handle >> 32), old_bytes);
}

void Hash::maybe_demote_to_small() {
    // Every return before the state is deleted leaves the hash full and unchanged, so callers need
    // not know whether it was demoted. Real-time hashes stay full.
    if (!is_full() || is_realtime()) return;
    HashContext* ctx = context();
    const std::uint64_t limit = ctx->listpack_limit();
    if (limit == 0) return;
    const HashStorage& s = full().storage;
    const std::uint64_t n = s.count();
    // A cheap refusal before anything is encoded. The order matters: with n at most 8191, 8 * n is
    // at most 65528, so the unsigned subtraction from 65531 cannot wrap.
    if (n > limit || n > 8191 || s.live_bytes() > 65531 - 8 * n) return;
    const StringEncodingOptions opts = ctx->options.string_encoding;
    const bool encoded = !opts.verbatim();
    scratch.encoded.clear();
    scratch.spans.clear();
    std::string value;
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::string_view f = s.view(id);
        if (!HashListpack::field_allowed(f, opts)) return;
        // The value is decoded and encoded anew, so the blob gets the form that a small set would
        // have written.
        value = EncodedStringView(s.encoded_value(id), {}, encoded).to_string();
        const auto fs = encode_append(f, opts, StringCompressionMode::forbid);
        const auto vs = encode_append(value, opts, StringCompressionMode::allow);
        if (fs.second > HashListpack::kMaxEncodedPart || vs.second > HashListpack::kMaxEncodedPart) return;
        scratch.spans.push_back(fs);
        scratch.spans.push_back(vs);
    }
    scratch.pending.clear();
    const std::string_view enc = scratch.encoded;
    std::uint64_t payload = 0;
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::string_view fe = enc.substr(scratch.spans[2 * id].first, scratch.spans[2 * id].second);
        const std::string_view ve =
            enc.substr(scratch.spans[2 * id + 1].first, scratch.spans[2 * id + 1].second);
        scratch.pending.push_back(HashListpack::Pending{fe, ve, HashListpack::tag_of(s.view(id))});
        payload += HashListpack::entry_bytes(fe.size(), ve.size());
    }
    // The exact test, now that the encoded sizes are known.
    if (!HashListpack::fits(n, payload, limit)) return;
    FullState* st = &full();
    if (n == 0) {
        delete st;
        word &= ~kFullBit;
        handle = kNoBlob;
        return;
    }
    // The pending views point into scratch.encoded, not into the state, so they do not depend on
    // the FullState deleted below.
    HashListpack::build(scratch.blob, scratch.pending);
    KeyspaceStorage& arena = *ctx->arena;
    const RunReservationSplit r = arena.reserve(scratch.blob.size());  // may throw: still full
    std::memcpy(r.data, scratch.blob.data(), scratch.blob.size());
    delete st;
    word &= ~kFullBit;
    handle = (std::uint64_t{r.block} << 32) | r.offset;
}

void Hash::maybe_compact() {
    if (!is_full()) return;
    HashStorage& s = full().storage;
    // A cycle once begun is continued by later calls even if the dead bytes have since dropped
    // below the threshold; a new one needs at least kHashCompactionDeadBytes dead and as many dead
    // as live.
    const bool due = s.compaction_state != HashStorage::CompactionState::idle ||
                     (s.dead_bytes >= kHashCompactionDeadBytes && s.dead_bytes >= s.live_bytes());
    if (!due) return;
    try {
        // The work budget and the byte allowance bound one step, so a large compaction is spread
        // over many writes.
        s.compact_step(context()->options.compaction_work_budget, kHashCompactionByteAllowance);
    } catch (const std::bad_alloc&) {
        // The storage stays consistent; the cycle resumes at the next write.
    }
}

// Unlike maybe_compact this runs the storage compaction to its end, then rebuilds a classic index
// at the wished density and tries the small form.
void Hash::compact(double density) {
    if (detail::arena_compaction_suspended() || !is_full()) return;
    FullState& st = full();
    HashStorage& s = st.storage;
    if (s.compaction_state != HashStorage::CompactionState::idle || s.dead_bytes != 0) {
        constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
        for (;;) {
            const std::uint64_t before = s.dead_bytes;
            const HashStorage::CompactionStepResult r = s.compact_step(kUnbounded, kUnbounded);
            // Only a whole cycle that freed nothing shows that nothing is left: finishing a cycle
            // that writes had left half done may free nothing while other chunks hold dead bytes.
            if (r.state == 0 && r.started && s.dead_bytes == before) break;
        }
    }
    if (st.rt != nullptr) return;
    // A density outside (0, 1], or not a number, falls back to 0.96875; 100 fields then get 103
    // slots, rounded up to 112.
    const double d = density > 0.0 && density <= 1.0 ? density : 0.96875;
    const std::uint64_t n = st.storage.count();
    Classic fresh(&st.storage, context()->growth());
    // Sized for all n fields at once, so the loop places every id without growing the table.
    if (n > 0) fresh.rehash(index_capacity_for(n, d));
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::uint32_t h = detail::member_index_hash32(st.storage.view(id));
        const std::uint64_t slot = fresh.find_insert_index(h);
        if (slot == Classic::kNone) throw std::logic_error(kMemberIndexNoInsertionSlot);
        ZSetMemberMeta m;
        m.set(id);
        fresh.commit_slot(slot, m, h);
    }
    // The old index serves until the new one is complete, and its tombstones go with it.
    st.index.classic() = std::move(fresh);
    maybe_demote_to_small();
}

// The target's word and handle are overwritten without freeing, so it must own nothing. It shares
// the source's context and real-time bit, but not the full or owned bit.
void Hash::copy_to(Hash& target) const {
    target.word = word & ~(kFullBit | kOwnedBit);
    target.handle = kNoBlob;
    if (!is_full()) {
        if (handle == kNoBlob) return;
        // Copy aside first: reserving in the arena may replace the block the source lies in.
        const char* b = blob();
        scratch.blob.assign(b, compact_blob_bytes());
        target.install_blob(scratch.blob);
        return;
    }
    const HashStorage& s = full().storage;
    const std::uint64_t n = s.count();
    try {
        // Sized for n up front; the fields are then pushed in id order, without the source's dead
        // bytes or tombstones.
        target.make_full_state(n);
        FullState& st = target.full();
        std::string value;
        for (std::uint64_t id = 0; id < n; ++id) {
            value = EncodedStringView(s.encoded_value(id), {}, !s.encoding.verbatim()).to_string();
            insert_new_id(st, st.storage.push_back(s.view(id), value));
        }
    } catch (...) {
        // Frees the half-filled state and leaves the target empty; the source was only read.
        target.destroy_representation();
        throw;
    }
}

// ---------------------------------------------------------------- memory

std::uint64_t Hash::field_index_bytes() const noexcept {
    const FullState& st = full();
    return st.rt != nullptr ? rt_index_bytes(*st.rt) : st.index.classic().allocated_bytes();
}

std::uint64_t Hash::full_allocated_bytes() const noexcept {
    // Storage, index and fixed part together; memory_stats reports the same three separately, so a
    // new kind of allocation has to be added in both places.
    return full().storage.allocated_report_bytes() + field_index_bytes() + kFullFixedBytes;
}

HashMemoryStats Hash::memory_stats() const noexcept {
    HashMemoryStats m;
    m.implementation = is_realtime() ? 1 : 0;
    m.field_count = size();
    if (!is_full()) {
        // A blob has no dead bytes and no index of its own, so live, allocated and total are all
        // its size.
        const std::uint64_t b = compact_blob_bytes();
        m.field_value_live_bytes = b;
        m.field_value_allocated_bytes = b;
        m.keyspace_accounted_bytes = b;
        m.total_allocated_bytes = b;
        return m;
    }
    const FullState& st = full();
    const HashStorage& s = st.storage;
    m.field_value_live_bytes = s.live_bytes();
    m.field_value_dead_bytes = s.dead_bytes;
    m.field_value_allocated_bytes = s.allocated_report_bytes();
    const HashStorage::CompactionStepResult c = s.compaction_report();
    // The victim chunk means something only while a cycle runs, so it is reported as 0 otherwise.
    m.field_compaction_active = c.state != 0 ? 1 : 0;
    m.field_compaction_victim_chunk = c.state != 0 ? c.victim_chunk : 0;
    m.field_compaction_fields_scanned = c.fields_scanned;
    m.field_compaction_fields_total = c.fields_total;
    m.field_compaction_candidates_remaining = c.candidates_remaining;
    m.field_compaction_relocated_fields = c.relocated_fields;
    m.field_compaction_relocated_bytes = c.relocated_bytes;
    m.field_compaction_selection_nanoseconds = c.selection_ns;
    m.field_compaction_densify_nanoseconds = c.densify_ns;
    m.field_compaction_donor_nanoseconds = c.donor_ns;
    m.field_compaction_tail_settle_nanoseconds = c.tail_settle_ns;
    m.field_index_allocated_bytes = field_index_bytes();
    m.hash_heap_allocated_bytes = kFullFixedBytes;
    m.total_allocated_bytes = full_allocated_bytes();
    return m;
}

// ---------------------------------------------------------------- snapshot payload

void Hash::save(snapshot::Writer& w, bool accelerators) const {
    w.u8(is_realtime() ? 1 : 0);
    w.f64(context()->growth());
    w.u64(size());
    std::string value;
    // Values are written decoded, so the record does not depend on this store's encoding and the
    // loading store applies its own.
    for_each([&](std::string_view field, EncodedStringView v) {
        w.str(field);
        value.clear();
        v.append_to(value);
        w.str(value);
    });
    // A table still draining is not written: the loader rebuilds the index from the fields.
    if (accelerators && is_full() && !is_realtime() && !full().index.classic().draining()) {
        // The order written here, flag, capacity, size, tombstones, control bytes, ids, must stay
        // in step with what read_accelerator reads.
        const Classic& ci = full().index.classic();
        w.u8(1);
        w.u64(ci.capacity);
        w.u64(ci.size);
        w.u64(ci.tombstones);
        // The control bytes number capacity + 16: 32 slots write 48 bytes, and a table without
        // slots still writes 16 empty ones.
        if (ci.capacity == 0) {
            for (int i = 0; i < 16; ++i) w.u8(Classic::kEmpty);
        } else {
            w.bytes(ci.control.data(), ci.capacity + 16);
        }
        // One id for every slot, used or not; the control bytes tell which ones count.
        for (std::uint64_t slot = 0; slot < ci.capacity; ++slot) w.u32(ci.metas[slot].id);
    } else {
        w.u8(0);
    }
}

void Hash::load(Hash& into, snapshot::Reader& r, bool accelerators_accepted, HashContext* ctx,
                HashImplementation default_implementation, bool has_implementation_byte) {
    // Zeroed before the first read, so if the header is refused the hash counts as uninitialised
    // and destroy_representation does nothing. Whatever `into` owned before is not freed here.
    into.word = 0;
    into.handle = kNoBlob;
    HashImplementation impl = default_implementation;
    if (has_implementation_byte) {
        const std::uint8_t b = r.u8();
        if (b > 1) throw snapshot::snapshot_error(kHashInvalidImplementation);
        impl = static_cast<HashImplementation>(b);
    }
    (void)r.f64();  // the saving store's growth; the loading store's settings apply here
    const std::uint64_t n = r.u64();
    // Every pair takes at least its two length words: refuse counts the record cannot hold
    // before sizing anything for them.
    if (n >= 0xFFFFFFFFull || n > r.remaining() / 8) throw snapshot::snapshot_error(kHashTooManyFields);
    const bool realtime = impl == HashImplementation::rt;
    into.init_empty(ctx, realtime);
    try {
        const std::uint64_t limit = ctx->listpack_limit();
        // The small path goes through set, which converts the hash by itself if some pair does not
        // fit; the loop carries on in either form.
        if (!into.is_full() && limit >= n) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::string_view f = r.str();
                const std::string_view v = r.str();
                if (f.size() > kHashMaxFieldBytes || !string_value_fits(v, ctx->options.string_encoding)) {
                    throw snapshot::snapshot_error(kHashValueCannotFit);
                }
                // set returns 0 only for a field already present, which here means that the record
                // names it twice.
                if (into.set(f, v) == 0) throw snapshot::snapshot_error(kHashDuplicateField);
            }
        } else {
            // init_empty has already built a state for a real-time hash or a limit of 0, but for
            // no fields; that one is sized just below.
            if (!into.is_full()) into.make_full_state(n);
            FullState& st = into.full();
            if (st.rt != nullptr) {
                st.rt->reserve_for_density(n, 0.97);
            } else if (n > 0 && st.index.classic().capacity < index_capacity_for(n, 0.97)) {
                st.index.classic().rehash(index_capacity_for(n, 0.97));
            }
            st.storage.reserve_additional(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::string_view f = r.str();
                const std::string_view v = r.str();
                if (f.size() > kHashMaxFieldBytes || !string_value_fits(v, ctx->options.string_encoding)) {
                    throw snapshot::snapshot_error(kHashValueCannotFit);
                }
                // insert_new_id takes the field for new without looking, so a repeated one has to
                // be caught first.
                if (st.index.find(f) != nullptr) throw snapshot::snapshot_error(kHashDuplicateField);
                insert_new_id(st, st.storage.push_back(f, v));
            }
        }
        const std::uint8_t flag = r.u8();
        if (flag > 1) throw snapshot::snapshot_error(kSnapshotIndexControlInvalid);
        if (flag == 1) {
            // The dump refers to fields by id, so it can only be read against a full storage. A
            // hash that would fit the small form here becomes full for this and stays so.
            into.ensure_full();
            FullState& st = into.full();
            Classic dump;
            dump.growth = ctx->growth();
            // Read even when the dump will not be used, because the reader must be moved past it
            // to whatever follows the hash.
            dump.read_accelerator(r, st.storage, st.storage.count());
            if (accelerators_accepted && st.rt == nullptr) {
                // The dump must describe exactly these fields: one slot per field, each where a
                // lookup of the field's bytes finds it.
                if (dump.size != n) throw snapshot::snapshot_error(kSnapshotIndexCountsInvalid);
                // With size equal to n and every id found at its own slot, no slot is left for a
                // stray or doubled entry.
                for (std::uint64_t id = 0; id < n; ++id) {
                    const std::uint64_t slot = dump.find_index(st.storage.view(id));
                    if (slot == Classic::kNone || dump.meta_at(slot).id != id) {
                        throw snapshot::snapshot_error(kSnapshotIndexIdOutOfRange);
                    }
                }
                st.index.classic() = std::move(dump);
            }
        }
    } catch (...) {
        // Frees whatever was loaded so far, so a failed load leaves an empty hash.
        into.destroy_representation();
        throw;
    }
}

// ---------------------------------------------------------------- invariants

void Hash::check_invariants() const {
    // Throws std::logic_error at the first broken rule and returns normally when all of them hold.
    auto fail = [](const char* what) { throw std::logic_error(std::string("Hash invariant: ") + what); };
    const HashContext* ctx = context();
    if (ctx == nullptr) fail("no context");
    if ((is_realtime() || ctx->listpack_limit() == 0) && !is_full()) fail("(1) must be full");
    if (!is_full()) {
        HashListpack::check(blob(), ctx->options.string_encoding);
        if (size() > ctx->listpack_limit()) fail("(2) entry limit");
        return;
    }
    const FullState& st = full();
    st.storage.check_invariants();
    st.index.check_invariants();
    const std::uint64_t n = st.storage.count();
    const std::uint64_t indexed = st.rt != nullptr ? st.rt->entries : st.index.classic().size;
    if (indexed != n) fail("(3) index size");
    // Since the index has exactly n entries, finding each id through its own field shows that the
    // mapping is one to one.
    for (std::uint64_t id = 0; id < n; ++id) {
        const ZSetMemberMeta* m = st.index.find(st.storage.view(id));
        if (m == nullptr || m->id != id) fail("(3) index maps a field elsewhere");
    }
}

}  // namespace skelda::core
