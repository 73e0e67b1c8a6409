/*
 * Maps key bytes to ids through one of two hash tables, classic or real-time, and most methods
 * branch on which one index_ holds. Entries carry ids, and key bytes are read back through a
 * KeyspaceStorage pointer, so the storage must still show a key's bytes while its entry is looked
 * up, erased or rewritten. A caller runs reserve_for_one() before insert(): the classic table does
 * its growing there, while the real-time table takes buckets during insert() and then runs one
 * split or merge step. Only the ids change hands in find() and insert(); the columns they point
 * into belong to the keyspace.
 */
#include "store/key_index.h"

#include <stdexcept>

#include "store/keyspace.h"

namespace skelda::core {

namespace {

// Sizes the memory report uses for the real-time key index's parts.
constexpr std::uint64_t kRealTimeIndexObjectBytes = 368;
// Added in allocated_bytes() and subtracted in arena_bytes(); both must use the same size, or the
// two reports overlap or leave a gap.
constexpr std::uint64_t kDirectoryBytes = 2048;
constexpr std::uint64_t kKeyBucketBytes = 176;

// A split or merge step that runs out of overflow buckets stops where it was
// and every entry stays findable; the next operation's step continues there.
// The change that triggered the step is complete, so the failure is not the
// caller's.
void maintain(KeyIndex::RealTime& rt) noexcept {
    // The function is noexcept, so an exception other than std::length_error would end the
    // process.
    try {
        rt.maintenance_step();
    } catch (const std::length_error&) {
    }
}

}  // namespace

KeyIndex::KeyIndex(const KeyspaceStorage* storage, MemberIndexImplementation impl,
                   std::uint64_t rt_index_bytes)
    : index_(impl == MemberIndexImplementation::realtime
                 ? Selectable(std::make_unique<RealTime>(
                       storage, std::make_shared<LinearHashArena<KeyMeta>>(rt_index_bytes)))
                 : Selectable(Classic(storage, kQuarterPowerOfTwo))) {}

void KeyIndex::swap_entries(KeyIndex& other, const KeyspaceStorage* mine,
                            const KeyspaceStorage* theirs) noexcept {
    // The storage pointers travel with the tables, so each must be set again. The two indexes may
    // differ in implementation, which is why the form is tested after the swap.
    std::swap(index_.index, other.index_.index);
    auto point = [](Selectable& s, const KeyspaceStorage* storage) {
        if (s.is_real_time()) {
            s.real_time().storage = storage;
        } else {
            s.classic().storage = storage;
        }
    };
    point(index_, mine);
    point(other.index_, theirs);
}

std::uint64_t KeyIndex::find(std::string_view key) const noexcept {
    const KeyMeta* meta = index_.find(key);
    return meta == nullptr ? kNone : meta->value();
}

void KeyIndex::reserve_for_one() {
    if (index_.is_real_time()) {
        RealTime& rt = index_.real_time();
        // An index emptied by deletions can still have several primary buckets. It starts over
        // from one, but not in the middle of a split or merge.
        if (rt.entries == 0 && !rt.splitting && !rt.merging) {
            if (rt.primary_count > 1) rt.clear();
            rt.init_first_bucket();
        }
        return;
    }
    index_.classic().make_room_for_one(Classic::Growth::until_fits);
}

void KeyIndex::ensure_room_to_reinsert() const {
    if (!index_.is_real_time()) return;  // reserve_for_one() made room
    // One bucket for the new entry's chain, one for a split step on the way.
    const auto& a = *index_.real_time().arena;
    // With a capacity of 100, 98 buckets in use still pass and 99 are refused.
    if (a.bucket_capacity - a.buckets_in_use < 2) throw std::length_error(kRtArenaOverflowExhausted);
}

void KeyIndex::insert(std::string_view key, std::uint64_t id) {
    KeyMeta meta;
    meta.set(id);
    if (index_.is_real_time()) {
        RealTime& rt = index_.real_time();
        const std::uint32_t h32 = detail::linear_hash32(key);
        rt.init_first_bucket();
        std::uint64_t free_slot = RealTime::kNoLocation;
        // A search that finds nothing may report a free slot it passed, which saves looking for
        // one below.
        if (rt.find_location_with_hash(key, h32, &free_slot) != RealTime::kNoLocation) return;
        const std::uint64_t location =
            free_slot != RealTime::kNoLocation ? free_slot : rt.prepare_insert_location(rt.address(h32));
        // The count rises only after the commit, so a throw while preparing the location leaves it
        // unchanged.
        rt.commit_insert(location, h32, meta);
        ++rt.entries;
        maintain(rt);
        return;
    }
    Classic& ci = index_.classic();
    const std::uint32_t h32 = detail::member_index_hash32(key);
    if (ci.capacity != 0 && ci.find_index_with_hash(key, h32) != Classic::kNone) return;
    ci.insert_absent(meta, h32, Classic::Growth::until_fits);
}

void KeyIndex::erase(std::string_view key) noexcept {
    if (!index_.is_real_time()) {
        index_.erase(key);
        return;
    }
    RealTime& rt = index_.real_time();
    if (rt.primary_count == 0) return;
    const std::uint64_t location = rt.find_location_with_hash(key, detail::linear_hash32(key), nullptr);
    if (location == RealTime::kNoLocation) return;
    try {
        rt.erase_location(location);
    } catch (const std::length_error&) {
        // The entry is gone; the interrupted step continues with the next operation.
    }
}

void KeyIndex::rewrite_id(std::string_view key, std::uint64_t old_id, std::uint64_t new_id) noexcept {
    KeyMeta* meta = index_.find(key);
    // Serves the move of the last id into a freed one: with ids 0 to 9 and id 3 erased, the entry
    // holding 9 now holds 3. Any other stored id is left alone.
    if (meta != nullptr && meta->value() == old_id) meta->set(new_id);
}

void KeyIndex::clear() noexcept {
    if (index_.is_real_time()) {
        index_.real_time().clear();
    } else {
        index_.classic().reset_empty();
    }
}

std::uint64_t KeyIndex::entries() const noexcept {
    return index_.is_real_time() ? index_.real_time().entries : index_.classic().size;
}

std::uint64_t KeyIndex::allocated_bytes() const noexcept {
    if (index_.is_real_time()) {
        const RealTime& rt = index_.real_time();
        std::uint64_t bytes =
            kRealTimeIndexObjectBytes + kDirectoryBytes * rt.directories + kKeyBucketBytes * rt.held_buckets;
        if (rt.directory_table_id != kNoBucket) bytes += 4 * rt.arena->table_length;
        return bytes;
    }
    const Classic& ci = index_.classic();
    return ci.allocated_bytes();
}

std::uint64_t KeyIndex::arena_bytes() const noexcept {
    if (!index_.is_real_time()) return 0;
    const auto& a = *index_.real_time().arena;
    // For 1,000,000 allocated bytes with 10 buckets and one directory in use and no table, this
    // gives 1,000,000 - 1,760 - 2,048 = 996,192.
    return a.allocated_bytes() - kKeyBucketBytes * a.buckets_in_use - kDirectoryBytes * a.directories_in_use -
           4 * a.table_length * a.tables_in_use;
}

std::uint64_t KeyIndex::arena_pool_bytes() const noexcept {
    return index_.is_real_time() ? index_.real_time().arena->allocated_bytes() : 0;
}

}  // namespace skelda::core
