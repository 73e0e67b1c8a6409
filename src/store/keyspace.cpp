/*
 * Stores keys as parallel columns addressed by a dense id (key position, type byte, value slot),
 * with an index from key bytes to id. Key bytes, long string tails and small hash blobs lie in
 * shared arena blocks; a dropped run is reported through retire(), and evacuation later copies
 * live runs out of the deadest blocks so that these can be freed. Deleting a key moves the last id
 * into the gap, so an id is valid only until the next deletion. Every change of a reference must
 * be matched by a reservation or a retirement, because each block's used and dead counts have to
 * agree with what the columns and slots refer to.
 */
#include "store/keyspace.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block_reserve.h"
#include "foundation/simd.h"
#include "store/value_dispatch.h"
#include "types/hash/hash.h"  // small hash blobs move with the arena

namespace skelda::core {

namespace {

// True when the text is certain to be kept as a 0xFF tag and its own bytes, so no EncodedString is
// needed. Lengths 32 and 36 could be UUIDs and a leading digit, or a minus and a digit, could be
// an integer; those go to the encoder. An option of 100 is stored as threshold 101, so 99 bytes
// pass (100 < 101) and 100 bytes do not. False only means that the encoder decides.
bool plain_text_shortcut(std::string_view value, std::uint32_t threshold) {
    const std::size_t n = value.size();
    if (n == 32 || n == 36 || n > kMaxRawTextBytes) return false;
    if (n > 0) {
        const char c = value[0];
        if (c >= '0' && c <= '9') return false;
        if (c == '-' && n > 1 && value[1] >= '0' && value[1] <= '9') return false;
    }
    return threshold == 0 || n + 1 < threshold;
}

}  // namespace

// ---------------------------------------------------------------- construction

Keyspace::Keyspace(HashOptions hash, ListOptions list, SetOptions set, ArrayOptions array,
                   StringEncodingOptions encoding, MemberIndexImplementation index, bool realtime_hash_arena)
    : index_(&storage_, index, hash.rt_index_bytes),
      hash_options_(hash),
      set_options_(std::make_shared<SetOptions>(set)),
      array_options_(std::make_shared<ArrayOptions>(array)),
      string_encoding_(encoding) {
    // The two shared option objects differ only in the implementation field; whatever the caller
    // set there is replaced in both.
    ListOptions pma = list;
    pma.implementation = ListImplementation::pma;
    list_options_pma_ = std::make_shared<ListOptions>(pma);
    ListOptions segmented = list;
    segmented.implementation = ListImplementation::segmented;
    list_options_segmented_ = std::make_shared<ListOptions>(segmented);
    // This arena is separate from the key index's own, though both take their size from
    // rt_index_bytes.
    if (realtime_hash_arena) {
        realtime_hash_arena_ = std::make_shared<LinearHashArena<ZSetMemberMeta>>(hash.rt_index_bytes);
    }
}

Keyspace::~Keyspace() {
    // Goes straight to destroy_value() and skips the arena and byte accounting, as the storage is
    // going away as a whole.
    for (std::uint64_t id = 0; id < types_.size(); ++id) detail::destroy_value(types_[id], objects_[id]);
}

// ---------------------------------------------------------------- lookups

std::optional<std::uint64_t> Keyspace::find_id(std::string_view key) const {
    const std::uint64_t id = index_.find(key);
    if (id == KeyIndex::kNone) return std::nullopt;
    return id;
}

std::optional<KeyType> Keyspace::type_of(std::string_view key) const {
    const std::uint64_t id = index_.find(key);
    if (id == KeyIndex::kNone) return std::nullopt;
    return types_[id];
}

// Reads the raw slot as a StringValue without looking at the type byte; the caller must know that
// the id holds a string.
StringValue& Keyspace::string_at(std::uint64_t id) {
    return *reinterpret_cast<StringValue*>(objects_[id].bytes);
}

const StringValue& Keyspace::string_at(std::uint64_t id) const {
    return *reinterpret_cast<const StringValue*>(objects_[id].bytes);
}

// A short stored form lies wholly in the slot; a longer one has its first kHeadBytes there and the
// rest in the arena. The view borrows both pieces, so replacing the value, deleting a key or
// evacuating the tail's block can invalidate it.
EncodedStringView Keyspace::string_view_of(const StringValue& value) const {
    const bool encoded = !string_encoding_.verbatim();
    if (value.length <= StringValue::kInlineBytes) {
        return EncodedStringView(std::string_view(value.data, value.length), {}, encoded);
    }
    return EncodedStringView(
        std::string_view(value.head(), StringValue::kHeadBytes),
        std::string_view(storage_.at(value.tail_block(), value.tail_offset()), value.tail_length()), encoded);
}

// ---------------------------------------------------------------- creation

void Keyspace::grow_slots_and_types_for_one() {
    objects_.grow_for_one();
    types_.grow_for_one();
}

void Keyspace::grow_columns_for_one() {
    storage_.key_block.grow_for_one();
    storage_.key_offset.grow_for_one();
    storage_.key_length.grow_for_one();
}

// Appends a key with an empty value slot; its id is the previous key count. The key must be
// absent, because index_.insert() silently skips one that is present and the columns would then
// hold a key without an entry. The caller fills the slot next or undoes the creation.
std::uint64_t Keyspace::create_key(std::string_view key, KeyType type) {
    const std::uint64_t id = types_.size();
    grow_slots_and_types_for_one();
    index_.reserve_for_one();
    check_key_length(key);
    if (id >= kMaxKeyIds) throw std::length_error(kKeyIdSpaceExhausted);
    grow_columns_for_one();
    // Nothing has been added to a column yet, so a refused reservation needs no undoing.
    RunReservationSplit r = storage_.reserve(key.size());
    if (r.data) std::memcpy(r.data, key.data(), key.size());
    storage_.key_block.push_back(r.block);
    storage_.key_offset.push_back(r.offset);
    storage_.key_length.push_back(static_cast<std::uint16_t>(key.size()));

    // These flags tell the handler which pushes happened. The index insertion can still throw
    // after both, when a real-time arena is exhausted.
    bool slot_added = false;
    bool type_added = false;
    try {
        objects_.push_back(KeyObjectSlot{});
        slot_added = true;
        types_.push_back(type);
        type_added = true;
        index_.insert(key, id);
    } catch (...) {
        if (type_added) types_.pop_back();
        if (slot_added) objects_.pop_back();
        // The key's run cannot be handed back to the block, so it is counted as dead and left for
        // evacuation.
        storage_.retire(r.block, key.size());
        pop_last_columns();
        throw;
    }
    return id;
}

void Keyspace::pop_last_columns() {
    storage_.key_block.pop_back();
    storage_.key_offset.pop_back();
    storage_.key_length.pop_back();
}

// Works only for the newest id, since it pops the last entry of each column, and does not destroy
// the value. The index reads the key's bytes after retire(), which relies on retired bytes staying
// readable until free_emptied(), and before the columns are popped.
void Keyspace::rollback_created_key(std::uint64_t id) {
    storage_.retire(storage_.key_block[id], storage_.key_length[id]);
    index_.erase(storage_.view(id));
    pop_last_columns();
    objects_.pop_back();
    types_.pop_back();
}

// The key must be the newest one. Unlike rollback_created_key(), this also destroys the value
// already in its slot. A key that is not found is ignored.
void Keyspace::rollback_last_created_key(std::string_view key) {
    const auto found = find_id(key);
    if (!found) return;
    const std::uint64_t id = *found;
    destroy_object(id);
    rollback_created_key(id);
}

// Takes over `built` in either outcome: a failed creation destroys it, a successful one relocates
// it into the new slot. The caller must not destroy it afterwards.
std::uint64_t Keyspace::place_value(std::string_view key, KeyType type, KeyObjectSlot& built) {
    std::uint64_t id;
    try {
        id = create_key(key, type);
    } catch (...) {
        detail::destroy_value(type, built);
        throw;
    }
    detail::relocate_value(type, objects_[id], built);
    value_bytes_ += detail::value_memory_bytes(type, objects_[id]);
    return id;
}

void Keyspace::replace_value(std::uint64_t id, KeyType type, KeyObjectSlot& built) noexcept {
    // The old value must go while types_[id] still names its type, because that byte selects how
    // it is measured and destroyed.
    destroy_object(id);
    types_[id] = type;
    detail::relocate_value(type, objects_[id], built);
    value_bytes_ += detail::value_memory_bytes(type, objects_[id]);
}

// ---------------------------------------------------------------- deletion

void Keyspace::destroy_object(std::uint64_t id) {
    // The size is taken before destruction, while the value can still be measured. The type byte
    // and slot are left stale, so the caller must overwrite or pop them at once.
    const KeyType type = types_[id];
    value_bytes_ -= detail::value_memory_bytes(type, objects_[id]);
    if (type == KeyType::string) {
        const StringValue& v = string_at(id);
        if (v.has_tail()) storage_.retire(v.tail_block(), v.tail_length());
    }
    detail::destroy_value(type, objects_[id]);
}

void Keyspace::relocate_object(std::uint64_t to, std::uint64_t from) {
    detail::relocate_value(types_[from], objects_[to], objects_[from]);
}

// Returns the old id of the key that was moved, or nothing when the erased key was the last. With
// ids 0 to 9, erasing 3 moves key 9 to id 3 and returns 9; erasing 9 returns nothing. Anyone
// holding the returned id must use `id` instead. The id must exist: on an empty keyspace `last`
// would wrap.
std::optional<std::uint64_t> Keyspace::erase_at(std::uint64_t id) {
    const std::uint64_t last = types_.size() - 1;
    destroy_object(id);
    storage_.retire(storage_.key_block[id], storage_.key_length[id]);
    index_.erase(storage_.view(id));
    std::optional<std::uint64_t> moved;
    if (id != last) {
        // The entry is found by its key bytes, so this needs the last columns intact and must come
        // before pop_last_columns().
        index_.rewrite_id(storage_.view(last), last, id);
        storage_.key_block[id] = storage_.key_block[last];
        storage_.key_offset[id] = storage_.key_offset[last];
        storage_.key_length[id] = storage_.key_length[last];
        types_[id] = types_[last];
        relocate_object(id, last);
        moved = last;
    }
    pop_last_columns();
    objects_.pop_back();
    types_.pop_back();
    return moved;
}

void Keyspace::clear() {
    for (std::uint64_t id = 0; id < types_.size(); ++id) destroy_object(id);
    objects_.release();
    types_.clear();
    // Replacing the storage drops all its blocks together when `fresh` goes out of scope; a block
    // that a pending reply shares lives on until that lets go. The three settings are carried over
    // so that later blocks follow the same limits and growth.
    KeyspaceStorage fresh;
    fresh.max_block_bytes = storage_.max_block_bytes;
    fresh.own_block_bytes = storage_.own_block_bytes;
    fresh.growth = storage_.growth;
    std::swap(storage_, fresh);
    index_.clear();
    value_bytes_ = 0;
}

// Options stay with their keyspace while contents move. Stored strings are read according to
// string_encoding_, so both sides must agree on whether forms are verbatim. The index is told the
// addresses of the storages again, since these members stay in place and only their contents move.
void Keyspace::swap_contents(Keyspace& other) noexcept {
    std::swap(storage_, other.storage_);
    index_.swap_entries(other.index_, &storage_, &other.storage_);
    objects_.swap(other.objects_);
    types_.swap(other.types_);
    std::swap(realtime_hash_arena_, other.realtime_hash_arena_);
    std::swap(value_bytes_, other.value_bytes_);
}

// ---------------------------------------------------------------- rename

Keyspace::PreparedName Keyspace::prepare_name(std::string_view name) {
    // Does the refusable work of a rename while the old name is still in force. The returned run
    // is not referenced by any column yet; it must go to commit_name() or be retired, or its bytes
    // would count as live with no owner.
    check_key_length(name);
    index_.reserve_for_one();
    index_.ensure_room_to_reinsert();
    RunReservationSplit r = storage_.reserve(name.size());
    if (r.data) std::memcpy(r.data, name.data(), name.size());
    return PreparedName{r.block, r.offset, static_cast<std::uint16_t>(name.size())};
}

void Keyspace::commit_name(std::uint64_t id, const PreparedName& prepared) {
    const std::uint32_t old_block = storage_.key_block[id];
    const std::uint32_t old_offset = storage_.key_offset[id];
    const std::uint16_t old_length = storage_.key_length[id];
    try {
        // The index compares through the columns, so the old entry is erased while they still name
        // the old bytes, and the new one is inserted once they name the new bytes.
        index_.erase(storage_.view(id));
        storage_.key_block[id] = prepared.block;
        storage_.key_offset[id] = prepared.offset;
        storage_.key_length[id] = prepared.length;
        index_.insert(storage_.view(id), id);
    } catch (...) {
        // The columns go back first, because both the lookup and the insertion below read the old
        // name through them. The prepared run becomes dead bytes.
        storage_.key_block[id] = old_block;
        storage_.key_offset[id] = old_offset;
        storage_.key_length[id] = old_length;
        storage_.retire(prepared.block, prepared.length);
        if (index_.find(storage_.view(id)) == KeyIndex::kNone) index_.insert(storage_.view(id), id);
        throw;
    }
    // Only now is the old name unreferenced; retiring it earlier would make the handler restore a
    // name already counted as dead.
    storage_.retire(old_block, old_length);
}

// ---------------------------------------------------------------- strings

namespace {

// Copies a value's bytes into arena storage; a large value goes past the caches, as it is rarely
// read right after it is written.
void store_value_bytes(char* dst, const char* src, std::size_t n) {
    if (n >= simd::kStreamingCopyMinimum) {
        simd::copy_streaming(dst, src, n);
    } else {
        std::memcpy(dst, src, n);
    }
}

}  // namespace

// Fills `slot` with the stored form and returns true when the tail was written over the one in
// `reuse`. That run then belongs to `slot` and must not be retired. The new value's other bytes
// are not installed anywhere; that is left to the caller.
bool Keyspace::write_string_value(StringValue& slot, std::string_view value, const StringValue* reuse) {
    bool reused = false;
    // Where a tail of `n` bytes goes: over the replaced value's own tail when that has exactly this
    // length (nothing is appended and nothing becomes dead, so overwriting values of one size
    // leaves the arena nothing to evacuate), else a new run. A value given as a view of the bytes
    // it replaces is written to a new run, and so is one whose block someone else holds (a reply
    // not yet sent that reads the old bytes from there).
    auto tail_run = [&](std::size_t n) -> char* {
        if (reuse != nullptr && reuse->has_tail() && reuse->tail_length() == n &&
            storage_.blocks[reuse->tail_block()].use_count() == 1) {
            char* old = storage_.blocks[reuse->tail_block()].get() + reuse->tail_offset();
            const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
            // If the old tail spans addresses 1000 to 1100, a text starting at 1100 or ending at
            // 1000 may be written over it, while one starting at 1050 gets a new run. The
            // addresses are compared as integers because ordering pointers into unrelated objects
            // is unspecified.
            if (at(value.data()) >= at(old + n) || at(value.data() + value.size()) <= at(old)) {
                reused = true;
                slot.set_tail(reuse->tail_block(), reuse->tail_offset());
                return old;
            }
        }
        const RunReservationSplit r = storage_.reserve(n);
        slot.set_tail(r.block, r.offset);
        return r.data;
    };
    const std::size_t n = value.size();
    const bool verbatim = string_encoding_.verbatim();
    // Built only for its exception: the constructor refuses the over-long text with
    // std::length_error, and the check keeps the 16-bit length below from wrapping.
    if (verbatim && n > kMaxEncodedBytes)
        EncodedString(value, string_encoding_, StringCompressionMode::allow);
    // The two uncompressed forms: the text itself (verbatim), or a 0xFF tag byte and the text.
    if (verbatim || plain_text_shortcut(value, string_encoding_.lz4_threshold())) {
        // The tag costs one byte, so the longest plain text gives 65,534 + 1 = 65,535, the same
        // limit as a verbatim text without a tag and the largest value slot.length can hold.
        const std::size_t lead = verbatim ? 0 : 1;
        const std::size_t total = n + lead;
        const bool has_tail = total > StringValue::kInlineBytes;
        // The text's bytes held in the slot: all of them, or those before the tail.
        const std::size_t in_slot = has_tail ? StringValue::kHeadBytes - lead : n;
        if (has_tail) {
            const std::size_t tail = total - StringValue::kHeadBytes;
            // Tested before tail_run(), so a refusal neither reserves a run nor overwrites the old
            // tail.
            if (tail > kMaxKeyBytes) throw std::length_error(kValueTailTooLarge);
            store_value_bytes(tail_run(tail), value.data() + in_slot, tail);
        }
        char* stored = has_tail ? slot.head() : slot.data;
        if (lead != 0) stored[0] = static_cast<char>(0xFF);
        // An empty text may have a null data pointer, which memcpy must not receive even for zero
        // bytes.
        if (in_slot != 0) std::memcpy(stored + lead, value.data(), in_slot);
        slot.length = static_cast<std::uint16_t>(total);
        return reused;
    }
    // Takes whatever the shortcut declined. Encoding can throw, and does so before any run is
    // reserved or overwritten.
    EncodedString encoded(value, string_encoding_, StringCompressionMode::allow);
    const std::size_t total = encoded.encoded_size();
    if (total <= StringValue::kInlineBytes) {
        encoded.write_to(slot.data);
    } else {
        const std::size_t tail = total - StringValue::kHeadBytes;
        // The encoder may still read from `value` while it writes the run. The overlap test in
        // tail_run() covers the whole text, so a reused run cannot destroy bytes not yet read.
        char* run = tail_run(tail);
        encoded.write_range_to(StringValue::kHeadBytes, tail, run);
        encoded.write_range_to(0, StringValue::kHeadBytes, slot.head());
    }
    slot.length = static_cast<std::uint16_t>(total);
    return reused;
}

std::optional<EncodedStringView> Keyspace::get_string(std::string_view key) const {
    const std::uint64_t id = index_.find(key);
    // A missing key and a key of another type give the same empty result; type_of() tells them
    // apart.
    if (id == KeyIndex::kNone || types_[id] != KeyType::string) return std::nullopt;
    return string_view_of(string_at(id));
}

void Keyspace::set_string_at(std::uint64_t id, std::string_view value) {
    StringValue fresh{};
    // A refused value leaves the key untouched: nothing is written over the old tail before
    // everything that can throw (encoding, a new run) is done.
    const StringValue* old = types_[id] == KeyType::string ? &string_at(id) : nullptr;
    // On true, `fresh` refers to the run the old value used. Going through install_string() here
    // would retire that run while it is live.
    if (write_string_value(fresh, value, old)) {
        string_at(id) = fresh;  // the tail is the old one, still live
        return;
    }
    install_string(id, fresh);
}

void Keyspace::install_string(std::uint64_t id, const StringValue& fresh) noexcept {
    destroy_object(id);  // a replaced string's tail becomes dead bytes
    types_[id] = KeyType::string;
    string_at(id) = fresh;
}

void Keyspace::discard_string(const StringValue& unused) noexcept {
    // For a value that was written but never installed. Only a tail occupies the arena, so an
    // inline value needs nothing.
    if (unused.has_tail()) storage_.retire(unused.tail_block(), unused.tail_length());
}

std::uint64_t Keyspace::set_string(std::string_view key, std::string_view value) {
    std::uint64_t id;
    if (auto found = find_id(key)) {
        id = *found;
        set_string_at(id, value);
    } else {
        id = create_key(key, KeyType::string);
        try {
            write_string_value(string_at(id), value);
        } catch (...) {
            // Without this, a refused value would leave the new key behind with an empty slot.
            rollback_created_key(id);
            throw;
        }
    }
    // Evacuation moves bytes, not ids, so the returned id stays right; views taken before this
    // call may not.
    compact_arena_if_needed();
    return id;
}

// ---------------------------------------------------------------- compaction

bool Keyspace::compaction_due() const {
    // While compaction is suspended, only freeing emptied blocks counts as work, because
    // compact_arena_if_needed() stops right after that.
    return storage_.maintenance_due() && (!storage_.emptied.empty() || !detail::arena_compaction_suspended());
}

void Keyspace::compact_arena_if_needed() noexcept {
    auto& s = storage_;
    if (!s.maintenance_due()) return;
    s.free_emptied();
    // While a child shares the blocks copy-on-write, moving live bytes would copy their pages.
    if (detail::arena_compaction_suspended()) return;
    // A pass spans many calls: the first chooses victims, and each call scans a bounded stretch of
    // ids, continuing at scan_id.
    if (!s.evacuating) {
        if (!s.evacuation_warranted()) return;
        if (!choose_victims(false)) return;
    }
    try {
        // The id limit grows with the store: 2,097,152 keys give at least 4,096 ids a step. A pass
        // then needs about 512 steps at most, unless the byte limit cuts steps short.
        evacuation_step(std::max(kCompactionStepIds, size() / 512), kCompactionStepBytes);
    } catch (const std::bad_alloc&) {
        // What was moved stays moved; the pass ends and is chosen again once a block begins.
        end_evacuation();
    } catch (const std::length_error&) {
        end_evacuation();
    }
    s.free_emptied();
}

void Keyspace::run_maintenance(std::uint64_t max_bytes) noexcept {
    const std::uint64_t start = storage_.moved_bytes;
    // The byte limit is tested between steps, so the last step may go past max_bytes. The cap of
    // 64 bounds the call even when steps move little or nothing.
    for (int step = 0; step < 64 && compaction_due() && storage_.moved_bytes - start < max_bytes; ++step) {
        compact_arena_if_needed();
    }
}

// Gets memory ready ahead of need, columns first and then the arena's next shared block. The block
// waits until the current one is three quarters full: at a capacity of 1,000 bytes, a fill of 749
// returns and 750 goes on.
void Keyspace::prepare_next_block() noexcept {
    auto& s = storage_;
    // Columns a quarter chunk from their end ask for their next chunk first (the block and offset
    // columns reach theirs together).
    auto near_end = [](const auto& column) {
        return column.grows_by_chunks() && column.capacity() - column.size() <= column.kPerChunk / 4;
    };
    const std::uint64_t chunks =
        2 * near_end(s.key_block) + near_end(s.key_length) + near_end(types_) + near_end(objects_);
    // When the column chunks are not all ready, the arena block is left to a later call.
    if (chunks != 0 && !detail::prepare_page_block(kColumnChunkBytes, kBlockPreparationBytes, chunks)) return;
    // A block readied long before it is needed may meet one that a deletion or an evacuation gives
    // back in the meantime, and the reserve would then hold one too many.
    if (s.current != KeyspaceStorage::kNoBlock && 4 * s.fill < 3 * s.block_capacity) return;
    const std::uint64_t len = s.shared_block_bytes(1);
    if (len < page_bytes()) return;  // below a page blocks come from the heap
    // A block of this length was already prepared and none has been started since, so another
    // would be surplus.
    if (s.ready_at == s.blocks_started && s.ready_len == len) return;
    if (detail::prepare_page_block(len, kBlockPreparationBytes)) {
        s.ready_at = s.blocks_started;
        s.ready_len = len;
    }
}

void Keyspace::compact_hash_arena_if_needed(void* keyspace) noexcept {
    // The untyped pointer suits a callback; it must have been made from a Keyspace pointer, as the
    // cast cannot check it.
    static_cast<Keyspace*>(keyspace)->compact_arena_if_needed();
}

// Marks the blocks to evacuate and starts a pass, returning whether any new one was marked. With
// `all`, each eligible block with a dead byte is taken. The current block is excluded because
// moved runs may be appended to it, and own or queued blocks are skipped.
bool Keyspace::choose_victims(bool all) {
    auto& s = storage_;
    s.chosen_at = s.blocks_started;
    auto eligible = [&](std::uint32_t b) {
        const auto& m = s.meta[b];
        return s.blocks[b] && m.dead != 0 && b != s.current &&
               (m.flags &
                (KeyspaceStorage::kOwnBlock | KeyspaceStorage::kQueued | KeyspaceStorage::kVictim)) == 0;
    };
    // Eighths of a block that are dead.
    auto eighths = [&](std::uint32_t b) { return 8 * std::uint64_t{s.meta[b].dead} / s.meta[b].used; };
    // The deadest blocks first, until they hold half of the dead bytes, and never one less than a
    // quarter dead: a block copies at most three bytes for each it gives back, the usual far
    // fewer, and a store whose keys were deleted evenly (all blocks alike) is evacuated whole.
    std::uint64_t least = 0;
    if (!all) {
        // Dead bytes are summed by eighths, where 8 means wholly dead. With 1,000 dead bytes in
        // the store, 300 in sevenths and 250 in fourths, the walk down from 8 reaches 300, then
        // 550, and stops at 4 because 2 * 550 >= 1,000. Blocks below 4 are left alone.
        std::uint64_t dead_at[9] = {};
        for (std::uint32_t b = 0; b < s.blocks.size(); ++b) {
            if (eligible(b)) dead_at[eighths(b)] += s.meta[b].dead;
        }
        std::uint64_t taken = 0;
        least = 9;
        while (least > 2 && 2 * taken < s.dead_bytes) taken += dead_at[--least];
        // No eligible block is at least a quarter dead.
        if (taken == 0) return false;
    }
    bool any = false;
    for (std::uint32_t b = 0; b < s.blocks.size(); ++b) {
        if (!eligible(b) || eighths(b) < least) continue;
        s.meta[b].flags |= KeyspaceStorage::kVictim;
        // Must match the flags exactly: evacuation_step() uses the sum as its allowance and
        // check_invariants() recomputes it.
        s.victim_bytes += page_block_size(s.blocks[b]);
        any = true;
    }
    // Ids already passed may refer to newly marked blocks, so the scan restarts even if a pass was
    // running.
    if (any || s.evacuating) {
        s.evacuating = true;
        s.scan_id = 0;
    }
    return any;
}

void Keyspace::end_evacuation() noexcept {
    auto& s = storage_;
    // A victim can keep live runs: an id moved by a deletion into the part already looked at. It
    // stays as it is and may be chosen again.
    for (std::uint32_t b = 0; b < s.blocks.size(); ++b) {
        if (s.meta[b].flags & KeyspaceStorage::kVictim) {
            s.meta[b].flags &= static_cast<std::uint8_t>(~KeyspaceStorage::kVictim);
        }
    }
    s.victim_bytes = 0;
    s.evacuating = false;
    s.chosen_at = ~std::uint64_t{0};  // still warranted: the next step chooses again
}

// Moves whatever this id keeps in victim blocks, its key bytes and then a string tail or small
// hash blob, and returns the bytes copied. Runs in other blocks are left in place.
std::uint64_t Keyspace::evacuate_id(std::uint64_t id) {
    auto& s = storage_;
    std::uint64_t copied = 0;
    // Each run is copied, then its reference switched and the old bytes retired: a refusal between
    // two runs leaves both where a reader finds them.
    auto move = [&](std::uint32_t block, std::uint32_t offset, std::uint64_t len) {
        // The reservation is the step that can throw, and it comes before any reference changes.
        // The source address is worked out after it.
        RunReservationSplit r = s.reserve(len);
        std::memcpy(r.data, s.at(block, offset), len);
        copied += len;
        s.moved_bytes += len;
        return r;
    };
    if (const std::uint16_t len = s.key_length[id]; len != 0 && s.is_victim(s.key_block[id])) {
        const std::uint32_t old = s.key_block[id];
        const RunReservationSplit r = move(old, s.key_offset[id], len);
        s.key_block[id] = r.block;
        s.key_offset[id] = r.offset;
        s.retire(old, len);
    }
    if (types_[id] == KeyType::string) {
        StringValue& v = string_at(id);
        if (v.has_tail() && s.is_victim(v.tail_block())) {
            const std::uint32_t old = v.tail_block();
            const std::uint64_t len = v.tail_length();
            const RunReservationSplit r = move(old, v.tail_offset(), len);
            v.set_tail(r.block, r.offset);
            s.retire(old, len);
        }
    } else if (types_[id] == KeyType::hash) {
        // The slot is raw bytes, so the hash is copied out, changed and copied back. The copy back
        // must precede retire(), as the slot would otherwise still name the retired run.
        Hash h;
        std::memcpy(&h, objects_[id].bytes, sizeof h);
        if (const std::uint64_t len = h.compact_blob_bytes()) {
            // The handle packs the block in its upper 32 bits and the offset in the lower 32:
            // 0x0000000500000040 is block 5, offset 64.
            const auto old = static_cast<std::uint32_t>(h.handle >> 32);
            if (s.is_victim(old)) {
                const RunReservationSplit r = move(old, static_cast<std::uint32_t>(h.handle), len);
                h.relocate_blob(r.block, r.offset);
                std::memcpy(objects_[id].bytes, &h, sizeof h);
                s.retire(old, len);
            }
        }
    }
    return copied;
}

void Keyspace::evacuation_step(std::uint64_t max_ids, std::uint64_t max_bytes) {
    auto& s = storage_;
    // Charged against what the victims give back, not the command's budget: a full ceiling must
    // not keep the bytes of deleted keys held for good.
    detail::ReclaimingBudgetScope reclaiming(s.victim_bytes);
    const std::uint64_t n = size();
    std::uint64_t copied = 0;
    // Both limits are tested before an id is taken, so one id may overshoot max_bytes. scan_id
    // advances only after evacuate_id() returns; if that throws, the scan still stands at the same
    // id.
    for (std::uint64_t looked = 0; s.scan_id < n && looked < max_ids && copied < max_bytes; ++looked) {
        copied += evacuate_id(s.scan_id);
        s.scan_id += 1;
    }
    if (s.scan_id >= n) end_evacuation();
}

// Runs a whole pass in one call, taking blocks with any dead bytes. Unlike
// compact_arena_if_needed(), it lets exceptions through; the pass then remains open and later
// steps can continue it.
void Keyspace::compact_arena() {
    if (detail::arena_compaction_suspended()) return;
    auto& s = storage_;
    s.free_emptied();
    // The current block's dead bytes are evacuated too: the moves go to a fresh block.
    if (s.current != KeyspaceStorage::kNoBlock && s.meta[s.current].dead != 0) s.close_current();
    s.free_emptied();
    choose_victims(true);
    if (s.evacuating) evacuation_step(~std::uint64_t{0}, ~std::uint64_t{0});
    s.free_emptied();
}

// ---------------------------------------------------------------- memory

std::uint64_t Keyspace::structure_bytes() const {
    // Vectors count by capacity, since that is the memory they hold. The separate value_bytes_
    // total is not part of this sum.
    const auto& s = storage_;
    return s.accounted_bytes + s.key_block.allocated_bytes() + s.key_offset.allocated_bytes() +
           s.key_length.allocated_bytes() + 16 * s.blocks.capacity() +
           sizeof(KeyspaceStorage::BlockMeta) * s.meta.capacity() + 4 * s.free_slots.capacity() +
           4 * s.emptied.capacity() + types_.allocated_bytes() + objects_.allocated_bytes() +
           index_.allocated_bytes() + index_.arena_bytes() + hash_arena_bytes();
}

std::uint64_t Keyspace::hash_arena_bytes() const {
    if (!realtime_hash_arena_) return 0;
    // Buckets, directories and tables in use are counted by the hashes themselves.
    const auto& a = *realtime_hash_arena_;
    // With 10 buckets and one directory in use and no table, 1,440 + 2,048 bytes are taken off. As
    // hashes take more from the arena this figure falls, so the memory is not counted twice.
    return a.allocated_bytes() - 144 * a.buckets_in_use - 2048 * a.directories_in_use -
           4 * a.table_length * a.tables_in_use;
}

std::uint64_t Keyspace::hash_arena_pool_bytes() const {
    return realtime_hash_arena_ ? realtime_hash_arena_->allocated_bytes() : 0;
}

// ---------------------------------------------------------------- invariants

void Keyspace::check_invariants() const {
    // The first broken rule throws std::logic_error. Column sizes are compared before anything is
    // indexed by id, since the later checks rely on them.
    auto fail = [](const char* what) { throw std::logic_error(std::string("Keyspace invariant: ") + what); };
    const auto& s = storage_;
    const std::uint64_t n = types_.size();
    if (s.key_block.size() != n || s.key_offset.size() != n || s.key_length.size() != n ||
        objects_.size() != n) {
        fail("(1) column sizes");
    }
    if (index_.entries() != n) fail("(3) index entry count");
    const std::size_t nb = s.blocks.size();
    // Live bytes per block as the references count them, against used - dead.
    std::vector<std::uint64_t> live(nb, 0);
    auto inside = [&](std::uint32_t block, std::uint32_t offset, std::size_t len) {
        // An empty run passes whatever its block number, so a zero-length key need not name a held
        // block.
        if (len == 0) return true;
        if (block >= nb || !s.blocks[block]) return false;
        live[block] += len;
        return std::uint64_t{offset} + len <= s.meta[block].used;
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        if (static_cast<unsigned>(types_[id]) >= kKeyTypeCount) fail("(2) type byte");
        if (!inside(s.key_block[id], s.key_offset[id], s.key_length[id])) {
            fail("(4) key outside arena");
        }
        if (index_.find(s.view(id)) != id) fail("(3) index does not map key to its id");
        if (types_[id] == KeyType::string) {
            const StringValue& v = string_at(id);
            if (v.has_tail() && !inside(v.tail_block(), v.tail_offset(), v.tail_length()))
                fail("(4) string tail outside arena");
            // Verbatim values carry no tag, so there is no form to check.
            if (!string_encoding_.verbatim() && !string_view_of(v).valid()) fail("(2) string form");
        } else if (types_[id] == KeyType::hash) {
            Hash h;
            std::memcpy(&h, objects_[id].bytes, sizeof h);
            if (const std::uint64_t len = h.compact_blob_bytes()) {
                if (!inside(static_cast<std::uint32_t>(h.handle >> 32), static_cast<std::uint32_t>(h.handle),
                            len))
                    fail("(4) hash blob outside arena");
            }
        }
    }
    // (5) the arena's own invariants.
    if (s.meta.size() != nb) fail("(5a) one meta entry per block");
    // With room for one entry per block, each block can be noted in either vector without an
    // allocation, which could fail in the noexcept maintenance calls.
    if (s.free_slots.capacity() < nb || s.emptied.capacity() < nb) fail("(5a) per-block vectors too small");
    std::uint64_t sum = 0, used = 0, dead = 0, victims = 0, freed = 0, own = 0;
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& m = s.meta[b];
        if (!s.blocks[b]) {
            if (m.used != 0 || m.dead != 0 || m.flags != 0) fail("(5a) freed block with meta");
            freed += 1;
            continue;
        }
        const std::uint64_t size = page_block_size(s.blocks[b]);
        if (size > s.max_block_bytes) fail("(5b) block larger than the arena's block size");
        if (m.dead > m.used || m.used > size) fail("(5b) block byte counts");
        // A block with 1,000 bytes used and 300 dead must have exactly 700 referenced. More means
        // a run was retired while in use or is shared; fewer means a reference was dropped without
        // retire().
        if (live[b] != m.used - m.dead) fail("(5d) live bytes differ from the references");
        // Moves append to the current block, so evacuating it would copy runs into the very block
        // being emptied.
        if ((m.flags & KeyspaceStorage::kVictim) &&
            (b == s.current || (m.flags & KeyspaceStorage::kOwnBlock))) {
            fail("(5e) victim is the current or an own block");
        }
        if (m.flags & KeyspaceStorage::kVictim) victims += size;
        if (m.flags & KeyspaceStorage::kOwnBlock) own += size;
        sum += size;
        used += m.used;
        dead += m.dead;
    }
    if (freed != s.free_slots.size()) fail("(5a) free slots");
    for (const std::uint32_t b : s.free_slots) {
        if (b >= nb || s.blocks[b]) fail("(5a) free slot names a held block");
    }
    if (sum != s.accounted_bytes) fail("(5b) accounted_bytes differs from the sum of block sizes");
    if (used != s.appended_bytes || dead != s.dead_bytes) fail("(5b) used or dead sums");
    if (victims != s.victim_bytes) fail("(5e) victim bytes");
    if (own != s.own_bytes) fail("(5b) own block bytes");
    if (s.current != KeyspaceStorage::kNoBlock) {
        if (s.current >= nb || !s.blocks[s.current] || (s.meta[s.current].flags & KeyspaceStorage::kOwnBlock))
            fail("(5c) current block");
        // fill and block_capacity repeat what the block itself records, and they must move
        // together with it.
        if (s.fill != s.meta[s.current].used || s.block_capacity != page_block_size(s.blocks[s.current]))
            fail("(5c) current fill");
    }
    if (n > kMaxKeyIds) fail("(6) id count");
}

}  // namespace skelda::core
