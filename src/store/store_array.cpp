// The array operations of the Store. Each finds the key once, runs Array operations and keeps the
// keyspace consistent: the running sum of value bytes (synchronised before any deletion, which
// subtracts the value's current bytes), the key-changed hook and the removal of a key that a
// failed write created and left empty.

#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

constexpr const char* kArrayOnOtherType = "get_or_create_array on a key that is not an array";
constexpr const char* kSnapshotArrayDuplicateKey = "snapshot array key is already present";

// Runs write(i) for i in 0 .. n-1, then settle(true, false); when a write throws, settles what the
// ones before it wrote (settle(any written, true)) and throws on. Returns n.
template <class Write, class Settle>
std::uint64_t write_each_then_settle(std::uint64_t n, Write&& write, Settle&& settle) {
    // Kept outside the try so the handler can read it. It counts finished writes only: if write(2)
    // throws, written is 2 and settle gets (true, true), while a throw from write(0) gives
    // settle(false, true).
    std::uint64_t written = 0;
    try {
        for (; written < n; ++written) write(written);
    } catch (...) {
        settle(written > 0, true);
        throw;
    }
    // Called after the try block, so an exception from settle itself is passed on and is not
    // answered by a second settle.
    settle(true, false);
    return written;
}

}  // namespace

// ---------------------------------------------------------------- lookups

Array* Store::find_array(std::string_view key) {
    const auto ref = find_ref(key);
    // A missing key and a key of another type both give null, so readers built on this treat the
    // two alike.
    if (!ref || ref->type != KeyType::array) return nullptr;
    return array_in(keyspace_.slot_at(ref->id));
}

const Array* Store::find_array(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::array) return nullptr;
    return array_in(keyspace_.slot_at(ref->id));
}

std::optional<ArrayMemoryStats> Store::array_memory_stats(std::string_view key) const {
    const Array* array = find_array(key);
    if (array == nullptr) return std::nullopt;
    return array->memory_stats();
}

std::uint64_t Store::arlen(std::string_view key) const {
    const Array* array = find_array(key);
    return array == nullptr ? 0 : array->length();
}

std::uint64_t Store::arcount(std::string_view key) const {
    const Array* array = find_array(key);
    return array == nullptr ? 0 : array->count();
}

std::uint64_t Store::arnext(std::string_view key) const {
    const Array* array = find_array(key);
    // The 0 for a missing key agrees with arinsert, which starts at index 0 on a key it has just
    // created.
    return array == nullptr ? 0 : array->insert_cursor;
}

std::optional<EncodedStringView> Store::arget(std::string_view key, std::uint64_t index) const {
    const Array* array = find_array(key);
    if (array == nullptr) return std::nullopt;
    return array->get_view(index);
}

// ---------------------------------------------------------------- placement

std::optional<std::uint64_t> Store::live_array_id(std::string_view key) {
    const auto id = id_of(key);
    if (!id) return std::nullopt;
    // With no deadlines stored this skips the lookup, and the clock is read only when this key has
    // a deadline.
    if (!ttl_.empty()) {
        const auto deadline = ttl_.expiry(*id);
        // The deadline itself already counts as expired: at 1000 a key due at 1000 is deleted
        // here, and the caller then sees a missing key. The returned id may belong to a key of any
        // type, so callers check the type themselves.
        if (deadline && *deadline <= now_ms()) {
            erase_id(*id, true);
            return std::nullopt;
        }
    }
    return id;
}

// First half of each array write; settle_array_write is the second and must follow on success and
// on failure. An existing array keeps the implementation it has, because the argument is used only
// when the key is created.
Store::ArrayTarget Store::array_for_write(std::string_view key, ArrayImplementation implementation) {
    ArrayTarget target;
    if (const auto id = live_array_id(key)) {
        if (keyspace_.type_at(*id) != KeyType::array) throw std::logic_error(kArrayOnOtherType);
        target.array = array_in(keyspace_.slot_at(*id));
        // Taken before the write, so that settling can replace the old byte count in the running
        // sum with the new one.
        target.bytes_before = target.array->value_bytes();
        return target;
    }
    // A copy, so the chosen implementation applies to this key and leaves the keyspace options as
    // they are.
    ArrayOptions options = *keyspace_.array_options();
    options.implementation = implementation;
    // Charged before the allocation, so a refusal here has no object to free.
    detail::charge_active_budget(sizeof(Array));
    Array* object = new Array(options);  // charges its root node; a refusal frees the object
    KeyObjectSlot built{};
    // The slot holds the pointer to the array, not the array itself, so its bytes are copied in.
    std::memcpy(built.bytes, &object, sizeof object);
    keyspace_.place_value(key, KeyType::array, built);  // destroys the object when it fails
    target.array = object;
    target.created = true;
    target.bytes_before = object->value_bytes();
    return target;
}

void Store::settle_array_write(std::string_view key, const ArrayTarget& target, bool changed, bool failed) {
    Array& array = *target.array;
    // Done on failure as well, because elements written before an exception stay and their bytes
    // must be counted.
    keyspace_.note_value_bytes(target.bytes_before, array.value_bytes());
    // Only a key this call created may be undone. An array that existed before stays even if it is
    // empty, and so does one holding a realtime reservation.
    if (failed && target.created && array.empty() && !array.realtime_reserved()) {
        // Nothing the client could see was made: undo the creation without a hook.
        keyspace_.rollback_last_created_key(key);
        return;
    }
    if (changed) fire_key_changed(key);
}

void Store::place_loaded_array(std::string_view key, Array&& array) {
    detail::charge_active_budget(sizeof(Array));
    // The heap object takes over the contents of the argument, and the slot then holds the pointer
    // to it.
    Array* object = new Array(std::move(array));
    KeyObjectSlot built{};
    std::memcpy(built.bytes, &object, sizeof object);
    keyspace_.place_value(key, KeyType::array, built);
}

void Store::save_array_payload(std::uint64_t id, snapshot::Writer& writer) const {
    if (keyspace_.type_at(id) != KeyType::array)
        throw std::logic_error("save_array_payload: not an array key");
    // The key comes first, then the array; load_array_payload reads them back in this order.
    writer.str(keyspace_.key_at(id));
    array_in(keyspace_.slot_at(id))->save(writer);
}

void Store::load_array_payload(std::string_view payload, std::uint64_t& keys_loaded,
                               std::uint64_t& members_loaded) {
    snapshot::Reader reader(payload);
    const std::string_view key = reader.str();
    // Tested before the array is decoded, so a duplicate is refused without building anything.
    if (id_of(key)) throw snapshot::snapshot_error(kSnapshotArrayDuplicateKey);
    // The record brings its own shape; the rest (chunk size, growth, encoding) is this server's.
    ArrayOptions server = *keyspace_.array_options();
    // These three get fixed values, so whatever the server has configured for them does not reach
    // Array::load.
    server.directory_fanout = 0;
    server.dense_threshold = 0.25;
    server.sparse_threshold = 0.1;
    Array array = Array::load(reader, server);
    // Read before the move below hands the contents over.
    const std::uint64_t members = array.count();
    place_loaded_array(key, std::move(array));
    // Both counters change only after the key is placed, so a load that throws leaves them as they
    // were.
    members_loaded += members;
    ++keys_loaded;
}

// ---------------------------------------------------------------- writes

std::uint64_t Store::arset(std::string_view key, std::uint64_t index,
                           std::span<const std::string_view> values, ArrayImplementation implementation) {
    // Tests the last index without computing index + size - 1, which could wrap. With index one
    // below the limit, two values pass (1 > 1 is false) and three are refused (2 > 1). The order
    // matters: size - 1 would wrap for an empty list, and limit - index would wrap for an index
    // past the limit.
    if (!values.empty() && (index > kArrayMaxStoredIndex || values.size() - 1 > kArrayMaxStoredIndex - index))
        throw std::length_error(kArrayIndexPastLimit);
    const ArrayTarget target = array_for_write(key, implementation);
    return write_each_then_settle(
        values.size(), [&](std::uint64_t i) { target.array->set(index + i, values[i]); },
        [&](bool changed, bool failed) { settle_array_write(key, target, changed, failed); });
}

std::uint64_t Store::armset(std::string_view key, std::span<const ArrayItem> items,
                            ArrayImplementation implementation) {
    // The whole list is checked before the key is touched, so one bad index at the end neither
    // writes the earlier items nor creates a key.
    for (const ArrayItem& item : items) {
        if (item.index > kArrayMaxStoredIndex) throw std::length_error(kArrayIndexPastLimit);
    }
    const ArrayTarget target = array_for_write(key, implementation);
    // The result counts writes, not distinct indexes: two items with the same index count as 2.
    return write_each_then_settle(
        items.size(), [&](std::uint64_t i) { target.array->set(items[i].index, items[i].value); },
        [&](bool changed, bool failed) { settle_array_write(key, target, changed, failed); });
}

std::uint64_t Store::arinsert(std::string_view key, std::span<const std::string_view> values,
                              ArrayImplementation implementation) {
    const ArrayTarget target = array_for_write(key, implementation);
    Array& array = *target.array;
    const std::uint64_t first = array.insert_cursor;
    if (!values.empty() &&
        (first > kArrayMaxStoredIndex || values.size() - 1 > kArrayMaxStoredIndex - first)) {
        // Refused whole, before anything is written (a new key holds cursor 0 and never is).
        settle_array_write(key, target, false, true);
        throw std::length_error(kArrayIndexPastLimit);
    }
    write_each_then_settle(
        values.size(),
        [&](std::uint64_t i) {
            // The cursor moves only after set succeeds, so after an exception it points at the
            // index that was not written and the earlier values stay behind it.
            array.set(array.insert_cursor, values[i]);
            ++array.insert_cursor;
        },
        [&](bool changed, bool failed) { settle_array_write(key, target, changed, failed); });
    return first;
}

void Store::arseek(std::string_view key, std::uint64_t index, ArrayImplementation implementation) {
    const ArrayTarget target = array_for_write(key, implementation);
    // The index is not compared with the limit here. A cursor past it is stored, and a later
    // arinsert with values then throws.
    target.array->insert_cursor = index;
    // Settled as a success, so a key created just for its cursor stays although its array has no
    // values.
    settle_array_write(key, target, true, false);
}

std::uint64_t Store::ardel(std::string_view key, std::span<const std::uint64_t> indexes) {
    const auto id = live_array_id(key);
    // Unlike the write path, a key of another type is not an error here and counts as nothing
    // removed.
    if (!id || keyspace_.type_at(*id) != KeyType::array) return 0;
    Array& array = *array_in(keyspace_.slot_at(*id));
    const std::uint64_t before = array.value_bytes();
    std::uint64_t removed = 0;
    for (const std::uint64_t i : indexes) removed += array.del(i) ? 1 : 0;  // never throws
    // Must precede erase_id. If 40 of 100 bytes were removed, the sum drops by 40 here and the
    // deletion then subtracts the 60 that remain.
    keyspace_.note_value_bytes(before, array.value_bytes());
    // Does not depend on removed, so an array that was already empty, such as one made by arseek,
    // is deleted too even when no index matched.
    if (array.empty() && !array.realtime_reserved()) {
        erase_id(*id, true);  // calls the hook
    } else if (removed > 0) {
        fire_key_changed(key);
    }
    return removed;
}

void Store::arreserve(std::string_view key, std::uint64_t max_index, std::uint64_t values,
                      std::uint64_t bytes) {
    // The realtime choice matters only for a new key; on an existing one the reservation is asked
    // of the array as it is.
    const ArrayTarget target = array_for_write(key, ArrayImplementation::realtime);
    try {
        target.array->reserve_realtime(max_index, values, bytes);
    } catch (...) {
        // A reservation completes or changes nothing.
        settle_array_write(key, target, false, true);
        throw;
    }
    // Watchers are told although no element changed.
    settle_array_write(key, target, true, false);
}

}  // namespace skelda::core
