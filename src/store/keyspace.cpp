#include "store/keyspace.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "store/value_dispatch.h"
#include "types/hash/hash.h"  // small hash blobs move with the arena

namespace skelda::core {

namespace {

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

// ---------------------------------------------------------------- storage

RunReservationSplit KeyspaceStorage::reserve(std::uint64_t n) {
    // Once the arena holds eight full blocks, its last block grows straight to full size: a
    // geometric growth copies each block's bytes about six times over, and one block of slack is
    // then at most an eighth of the arena (the geometric growth leaves up to a fifth of the last
    // block). Under a ceiling too tight for the jump the ordinary growth still gets its chance (a
    // refused reservation changes nothing).
    if (accounted_bytes >= 8 * max_block_bytes) {
        try {
            return reserve_run_bytes_split(blocks, cursor, block_capacity, accounted_bytes,
                                           max_block_bytes, shift, mask,
                                           static_cast<double>(max_block_bytes) + 2.0,
                                           max_block_bytes, n);
        } catch (const MaxMemoryExceeded&) {
        }
    }
    return reserve_run_bytes_split(blocks, cursor, block_capacity, accounted_bytes, max_block_bytes,
                                   shift, mask, growth, initial_block_bytes, n);
}

RunReservationSplit KeyspaceStorage::append_tail(std::string_view bytes) {
    if (bytes.size() > kMaxKeyBytes) throw std::length_error(kValueTailTooLarge);
    RunReservationSplit r = reserve(bytes.size());
    if (r.data) {
        std::memcpy(r.data, bytes.data(), bytes.size());
        appended_bytes += bytes.size();
    }
    return r;
}

// ---------------------------------------------------------------- construction

Keyspace::Keyspace(HashOptions hash, ListOptions list, SetOptions set, ArrayOptions array,
                   StringEncodingOptions encoding, MemberIndexImplementation index,
                   bool realtime_hash_arena)
    : index_(&storage_, index, hash.rt_index_bytes),
      hash_options_(hash),
      set_options_(std::make_shared<SetOptions>(set)),
      array_options_(std::make_shared<ArrayOptions>(array)),
      string_encoding_(encoding) {
    ListOptions pma = list;
    pma.implementation = ListImplementation::pma;
    list_options_pma_ = std::make_shared<ListOptions>(pma);
    ListOptions segmented = list;
    segmented.implementation = ListImplementation::segmented;
    list_options_segmented_ = std::make_shared<ListOptions>(segmented);
    if (realtime_hash_arena) {
        realtime_hash_arena_ = std::make_shared<LinearHashArena<ZSetMemberMeta>>(hash.rt_index_bytes);
    }
}

Keyspace::~Keyspace() {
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

StringValue& Keyspace::string_at(std::uint64_t id) {
    return *reinterpret_cast<StringValue*>(objects_[id].bytes);
}

const StringValue& Keyspace::string_at(std::uint64_t id) const {
    return *reinterpret_cast<const StringValue*>(objects_[id].bytes);
}

EncodedStringView Keyspace::string_view_of(const StringValue& value) const {
    const bool encoded = !string_encoding_.verbatim();
    if (value.length <= StringValue::kInlineBytes) {
        return EncodedStringView(std::string_view(value.data, value.length), {}, encoded);
    }
    return EncodedStringView(
        std::string_view(value.head(), StringValue::kHeadBytes),
        std::string_view(storage_.at(value.tail_block(), value.tail_offset()), value.tail_length()),
        encoded);
}

// ---------------------------------------------------------------- creation

void Keyspace::grow_types_for_one() {
    if (types_.size() < types_.capacity()) return;
    const std::size_t old = types_.capacity();
    const std::size_t grown = old == 0 ? 8 : 2 * old;
    // The slot deque grows without charges of its own: its bytes are paid here.
    detail::charge_active_budget(16 * static_cast<std::uint64_t>(grown - old));
    reserve_memory_vector(types_, grown);
}

void Keyspace::grow_columns_for_one() {
    auto& s = storage_;
    if (s.key_length.size() == s.key_length.capacity()) {
        const std::size_t grown = s.key_length.capacity() == 0 ? 8 : 2 * s.key_length.capacity();
        reserve_memory_vector(s.key_block, grown);
        reserve_memory_vector(s.key_offset, grown);
        reserve_memory_vector(s.key_length, grown);
    } else if (s.key_block.size() == s.key_block.capacity() ||
               s.key_offset.size() == s.key_offset.capacity()) {
        const std::size_t grown = 2 * s.key_length.capacity();
        reserve_memory_vector(s.key_block, grown);
        reserve_memory_vector(s.key_offset, grown);
        reserve_memory_vector(s.key_length, grown);
    }
}

std::uint64_t Keyspace::create_key(std::string_view key, KeyType type) {
    const std::uint64_t id = types_.size();
    grow_types_for_one();
    index_.reserve_for_one();
    if (key.size() > kMaxKeyBytes) throw std::length_error(kKeyTooLarge);
    if (id >= kMaxKeyIds) throw std::length_error(kKeyIdSpaceExhausted);
    grow_columns_for_one();
    RunReservationSplit r = storage_.reserve(key.size());
    if (r.data) {
        std::memcpy(r.data, key.data(), key.size());
        storage_.appended_bytes += key.size();
    }
    storage_.key_block.push_back(r.block);
    storage_.key_offset.push_back(r.offset);
    storage_.key_length.push_back(static_cast<std::uint16_t>(key.size()));

    bool slot_added = false;
    bool type_added = false;
    try {
        objects_.emplace_back();
        slot_added = true;
        std::memset(objects_.back().bytes, 0, sizeof(KeyObjectSlot));
        types_.push_back(type);
        type_added = true;
        index_.insert(key, id);
    } catch (...) {
        if (type_added) types_.pop_back();
        if (slot_added) objects_.pop_back();
        storage_.dead_bytes += key.size();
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

void Keyspace::rollback_created_key(std::uint64_t id) {
    storage_.dead_bytes += storage_.key_length[id];
    index_.erase(storage_.view(id));
    pop_last_columns();
    objects_.pop_back();
    types_.pop_back();
}

void Keyspace::rollback_last_created_key(std::string_view key) {
    const auto found = find_id(key);
    if (!found) return;
    const std::uint64_t id = *found;
    destroy_object(id);
    rollback_created_key(id);
}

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
    destroy_object(id);
    types_[id] = type;
    detail::relocate_value(type, objects_[id], built);
    value_bytes_ += detail::value_memory_bytes(type, objects_[id]);
}

// ---------------------------------------------------------------- deletion

void Keyspace::destroy_object(std::uint64_t id) {
    const KeyType type = types_[id];
    value_bytes_ -= detail::value_memory_bytes(type, objects_[id]);
    if (type == KeyType::string) {
        const StringValue& v = string_at(id);
        if (v.has_tail()) storage_.dead_bytes += v.tail_length();
    }
    detail::destroy_value(type, objects_[id]);
}

void Keyspace::relocate_object(std::uint64_t to, std::uint64_t from) {
    detail::relocate_value(types_[from], objects_[to], objects_[from]);
}

std::optional<std::uint64_t> Keyspace::erase_at(std::uint64_t id) {
    const std::uint64_t last = types_.size() - 1;
    destroy_object(id);
    storage_.dead_bytes += storage_.key_length[id];
    index_.erase(storage_.view(id));
    std::optional<std::uint64_t> moved;
    if (id != last) {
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
    objects_.clear();
    types_.clear();
    auto& s = storage_;
    std::vector<PageBlock>().swap(s.blocks);
    std::vector<std::uint32_t>().swap(s.key_block);
    std::vector<std::uint32_t>().swap(s.key_offset);
    std::vector<std::uint16_t>().swap(s.key_length);
    s.cursor = s.block_capacity = s.accounted_bytes = s.appended_bytes = s.dead_bytes = 0;
    index_.clear();
    value_bytes_ = 0;
}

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
    if (name.size() > kMaxKeyBytes) throw std::length_error(kKeyTooLarge);
    index_.reserve_for_one();
    index_.ensure_room_to_reinsert();
    RunReservationSplit r = storage_.reserve(name.size());
    if (r.data) {
        std::memcpy(r.data, name.data(), name.size());
        storage_.appended_bytes += name.size();
    }
    return PreparedName{r.block, r.offset, static_cast<std::uint16_t>(name.size())};
}

void Keyspace::commit_name(std::uint64_t id, const PreparedName& prepared) {
    const std::uint32_t old_block = storage_.key_block[id];
    const std::uint32_t old_offset = storage_.key_offset[id];
    const std::uint16_t old_length = storage_.key_length[id];
    try {
        index_.erase(storage_.view(id));
        storage_.key_block[id] = prepared.block;
        storage_.key_offset[id] = prepared.offset;
        storage_.key_length[id] = prepared.length;
        index_.insert(storage_.view(id), id);
    } catch (...) {
        storage_.key_block[id] = old_block;
        storage_.key_offset[id] = old_offset;
        storage_.key_length[id] = old_length;
        storage_.dead_bytes += prepared.length;
        if (index_.find(storage_.view(id)) == KeyIndex::kNone) index_.insert(storage_.view(id), id);
        throw;
    }
    storage_.dead_bytes += old_length;
}

// ---------------------------------------------------------------- strings

void Keyspace::write_string_value(StringValue& slot, std::string_view value) {
    const std::size_t n = value.size();
    if (string_encoding_.verbatim()) {
        if (n > kMaxEncodedBytes) EncodedString(value, string_encoding_, StringCompressionMode::allow);
        slot.length = static_cast<std::uint16_t>(n);
        if (n <= StringValue::kInlineBytes) {
            std::memcpy(slot.data, value.data(), n);
        } else {
            RunReservationSplit r = storage_.append_tail(value.substr(StringValue::kHeadBytes));
            std::memcpy(slot.head(), value.data(), StringValue::kHeadBytes);
            slot.set_tail(r.block, r.offset);
        }
        return;
    }
    if (plain_text_shortcut(value, string_encoding_.lz4_threshold())) {
        const std::size_t total = n + 1;
        if (total <= StringValue::kInlineBytes) {
            slot.data[0] = static_cast<char>(0xFF);
            if (n) std::memcpy(slot.data + 1, value.data(), n);
        } else {
            RunReservationSplit r = storage_.append_tail(value.substr(StringValue::kHeadBytes - 1));
            slot.head()[0] = static_cast<char>(0xFF);
            std::memcpy(slot.head() + 1, value.data(), StringValue::kHeadBytes - 1);
            slot.set_tail(r.block, r.offset);
        }
        slot.length = static_cast<std::uint16_t>(total);
        return;
    }
    EncodedString encoded(value, string_encoding_, StringCompressionMode::allow);
    const std::size_t total = encoded.encoded_size();
    if (total <= StringValue::kInlineBytes) {
        encoded.write_to(slot.data);
    } else {
        const std::size_t tail = total - StringValue::kHeadBytes;
        RunReservationSplit r = storage_.reserve(tail);
        encoded.write_range_to(StringValue::kHeadBytes, tail, r.data);
        storage_.appended_bytes += tail;
        encoded.write_range_to(0, StringValue::kHeadBytes, slot.head());
        slot.set_tail(r.block, r.offset);
    }
    slot.length = static_cast<std::uint16_t>(total);
}

std::optional<EncodedStringView> Keyspace::get_string(std::string_view key) const {
    const std::uint64_t id = index_.find(key);
    if (id == KeyIndex::kNone || types_[id] != KeyType::string) return std::nullopt;
    return string_view_of(string_at(id));
}

void Keyspace::set_string_at(std::uint64_t id, std::string_view value) {
    StringValue fresh{};
    write_string_value(fresh, value);  // a refused value leaves the key untouched
    install_string(id, fresh);
}

void Keyspace::install_string(std::uint64_t id, const StringValue& fresh) noexcept {
    destroy_object(id);  // a replaced string's tail becomes dead bytes
    types_[id] = KeyType::string;
    string_at(id) = fresh;
}

void Keyspace::discard_string(const StringValue& unused) noexcept {
    if (unused.has_tail()) storage_.dead_bytes += unused.tail_length();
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
            rollback_created_key(id);
            throw;
        }
    }
    compact_arena_if_needed();
    return id;
}

// ---------------------------------------------------------------- compaction

bool Keyspace::compaction_due() const {
    return storage_.dead_bytes > kCompactionDeadBytes &&
           storage_.appended_bytes <= 2 * storage_.dead_bytes && !detail::arena_compaction_suspended();
}

void Keyspace::compact_arena_if_needed() noexcept {
    if (!compaction_due()) return;
    try {
        compact_arena();
    } catch (const std::bad_alloc&) {
        // The arena stays as it was.
    } catch (const std::length_error&) {
    }
}

void Keyspace::compact_hash_arena_if_needed(void* keyspace) noexcept {
    static_cast<Keyspace*>(keyspace)->compact_arena_if_needed();
}

void Keyspace::compact_arena() {
    if (detail::arena_compaction_suspended()) return;
    const std::uint64_t n = types_.size();
    // Charged against what the old arena and columns give back, not the command's budget: a full
    // ceiling must not keep the bytes of deleted keys held for good.
    const auto& old = storage_;
    detail::ReclaimingBudgetScope reclaiming(old.accounted_bytes + 4 * old.key_block.capacity() +
                                             4 * old.key_offset.capacity() +
                                             2 * old.key_length.capacity());
    KeyspaceStorage fresh;
    const std::uint64_t block_bytes = storage_.max_block_bytes;
    if (block_bytes >= (128u << 10) && (block_bytes & (block_bytes - 1)) == 0) {
        fresh.max_block_bytes = block_bytes;
        fresh.shift = static_cast<unsigned>(std::countr_zero(block_bytes));
        fresh.mask = block_bytes - 1;
    }
    reserve_memory_vector(fresh.key_block, n);
    reserve_memory_vector(fresh.key_offset, n);
    reserve_memory_vector(fresh.key_length, n);
    struct Moved {
        std::uint32_t block;
        std::uint32_t offset;
    };
    std::vector<Moved> tails;
    reserve_memory_vector(tails, n);
    // Live bytes still to copy (a sizing hint: a block started while more than a block is to come
    // is made full size at once).
    std::uint64_t to_copy =
        storage_.appended_bytes > storage_.dead_bytes ? storage_.appended_bytes - storage_.dead_bytes : 0;
    auto size_next_block = [&](std::uint64_t copied) {
        to_copy = to_copy > copied ? to_copy - copied : 0;
        fresh.initial_block_bytes = to_copy > fresh.max_block_bytes ? fresh.max_block_bytes
                                                                    : KeyspaceStorage::kInitialBlockBytes;
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::string_view key = storage_.view(id);
        size_next_block(0);
        if (key.size() > kMaxKeyBytes) throw std::length_error(kKeyTooLarge);
        if (id >= kMaxKeyIds) throw std::length_error(kKeyIdSpaceExhausted);
        RunReservationSplit r = fresh.reserve(key.size());
        if (r.data) std::memcpy(r.data, key.data(), key.size());
        fresh.appended_bytes += key.size();
        size_next_block(key.size());
        fresh.key_block.push_back(r.block);
        fresh.key_offset.push_back(r.offset);
        fresh.key_length.push_back(static_cast<std::uint16_t>(key.size()));
        Moved m{0, 0};
        if (types_[id] == KeyType::string && string_at(id).has_tail()) {
            const StringValue& v = string_at(id);
            const std::size_t len = v.tail_length();
            RunReservationSplit t = fresh.reserve(len);
            std::memcpy(t.data, storage_.at(v.tail_block(), v.tail_offset()), len);
            fresh.appended_bytes += len;
            size_next_block(len);
            m = {t.block, t.offset};
        }
        if (types_[id] == KeyType::hash) {
            Hash h;
            std::memcpy(&h, objects_[id].bytes, sizeof h);
            if (const std::uint64_t len = h.compact_blob_bytes()) {
                RunReservationSplit t = fresh.reserve(len);
                std::memcpy(t.data, h.blob(), len);
                fresh.appended_bytes += len;
                m = {t.block, t.offset};
            }
        }
        tails.push_back(m);
    }
    // Commit: nothing below allocates.
    for (std::uint64_t id = 0; id < n; ++id) {
        if (types_[id] == KeyType::string && string_at(id).has_tail()) {
            string_at(id).set_tail(tails[id].block, tails[id].offset);
        } else if (types_[id] == KeyType::hash) {
            Hash h;
            std::memcpy(&h, objects_[id].bytes, sizeof h);
            if (h.compact_blob_bytes() != 0) {
                h.relocate_blob(tails[id].block, tails[id].offset);
                std::memcpy(objects_[id].bytes, &h, sizeof h);
            }
        }
    }
    storage_.blocks.swap(fresh.blocks);
    storage_.cursor = fresh.cursor;
    storage_.block_capacity = fresh.block_capacity;
    storage_.accounted_bytes = fresh.accounted_bytes;
    storage_.appended_bytes = fresh.appended_bytes;
    storage_.dead_bytes = 0;
    storage_.max_block_bytes = fresh.max_block_bytes;
    storage_.shift = fresh.shift;
    storage_.mask = fresh.mask;
    storage_.initial_block_bytes = KeyspaceStorage::kInitialBlockBytes;
    storage_.key_block.swap(fresh.key_block);
    storage_.key_offset.swap(fresh.key_offset);
    storage_.key_length.swap(fresh.key_length);
}

// ---------------------------------------------------------------- memory

std::uint64_t Keyspace::structure_bytes() const {
    const auto& s = storage_;
    return s.accounted_bytes + 4 * s.key_block.capacity() + 4 * s.key_offset.capacity() +
           2 * s.key_length.capacity() + 16 * s.blocks.capacity() + 17 * types_.capacity() +
           index_.allocated_bytes() + index_.arena_bytes() + hash_arena_bytes();
}

std::uint64_t Keyspace::hash_arena_bytes() const {
    if (!realtime_hash_arena_) return 0;
    // Buckets, directories and tables in use are counted by the hashes themselves.
    const auto& a = *realtime_hash_arena_;
    return a.allocated_bytes() - 144 * a.buckets_in_use - 2048 * a.directories_in_use -
           4 * a.table_length * a.tables_in_use;
}

std::uint64_t Keyspace::hash_arena_pool_bytes() const {
    return realtime_hash_arena_ ? realtime_hash_arena_->allocated_bytes() : 0;
}

// ---------------------------------------------------------------- invariants

void Keyspace::check_invariants() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("Keyspace invariant: ") + what); };
    const auto& s = storage_;
    const std::uint64_t n = types_.size();
    if (s.key_block.size() != n || s.key_offset.size() != n || s.key_length.size() != n ||
        objects_.size() != n) {
        fail("(1) column sizes");
    }
    if (index_.entries() != n) fail("(3) index entry count");
    auto inside = [&](std::uint32_t block, std::uint32_t offset, std::size_t len) {
        if (len == 0) return true;
        if (block >= s.blocks.size()) return false;
        const std::uint64_t start = (static_cast<std::uint64_t>(block) << s.shift) + offset;
        const std::uint64_t cap = block + 1 == s.blocks.size() ? s.block_capacity
                                                               : page_block_size(s.blocks[block]);
        return offset + len <= cap && start + len <= s.cursor;
    };
    for (std::uint64_t id = 0; id < n; ++id) {
        if (static_cast<unsigned>(types_[id]) >= kKeyTypeCount) fail("(2) type byte");
        if (!inside(s.key_block[id], s.key_offset[id], s.key_length[id])) fail("(4) key outside arena");
        if (index_.find(s.view(id)) != id) fail("(3) index does not map key to its id");
        if (types_[id] == KeyType::string) {
            const StringValue& v = string_at(id);
            if (v.has_tail() && !inside(v.tail_block(), v.tail_offset(), v.tail_length()))
                fail("(4) string tail outside arena");
            if (!string_encoding_.verbatim() && !string_view_of(v).valid()) fail("(2) string form");
        }
    }
    if (const char* why = detail::check_run_arena(s.blocks, s.cursor, s.block_capacity,
                                                  s.accounted_bytes, s.max_block_bytes, s.shift)) {
        fail(why);
    }
    if (n > kMaxKeyIds) fail("(6) id count");
}

}  // namespace skelda::core
