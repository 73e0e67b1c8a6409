// The list operations of the Store. Each finds the key once, applies its change through the List
// and keeps the keyspace consistent: the running sum of value bytes, the key-changed hook and the
// deletion of a key whose list became empty, on the success path and when an exception stops the
// change part-way.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

constexpr const char* kListOtherType = "get_or_create_list on a key that is not a list";

// Position of a signed index in a list of `size`, or none outside it.
std::optional<std::uint64_t> list_position(std::uint64_t size, std::int64_t index) {
    // Signed arithmetic lets an index count from the end: with size 5, -1 becomes 4 and -5 becomes
    // 0, while -6 becomes -1 and 5 stays 5, and both of those give none. Size 0 gives none for
    // every index.
    const auto n = static_cast<std::int64_t>(size);
    if (index < 0) index += n;
    if (index < 0 || index >= n) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

}  // namespace

// ---------------------------------------------------------------- lookups

List* Store::find_list(std::string_view key) {
    // A missing key and a key of another type both come back as null, so the operations built on
    // this lookup treat a wrong type like a missing key. get_or_create_list is where the two are
    // told apart.
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::list) return nullptr;
    return list_in(keyspace_.slot_at(ref->id));
}

const List* Store::find_list(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::list) return nullptr;
    return list_in(keyspace_.slot_at(ref->id));
}

void Store::list_range_bounds(std::uint64_t size, std::int64_t start, std::int64_t stop, std::uint64_t& first,
                              std::uint64_t& n) noexcept {
    first = 0;
    n = 0;
    if (size == 0) return;
    const auto s = static_cast<std::int64_t>(size);
    // Both bounds are inclusive, and negative ones count from the end. With size 5, start -3 and
    // stop -1 become 2 and 4, which gives first 2 and n 3. Start -9 is raised to 0, whereas stop
    // -6 becomes -1 and leaves the range empty.
    if (stop < 0) stop += s;
    if (stop < 0) return;
    if (start < 0) start = std::max<std::int64_t>(start + s, 0);
    // Clamping stop before the count is taken keeps n between 1 and the size, even for a huge
    // stop: size 5, start 1 and stop 100 give stop 4 and n 4.
    stop = std::min(stop, s - 1);
    if (start >= s || stop < start) return;
    first = static_cast<std::uint64_t>(start);
    n = static_cast<std::uint64_t>(stop - start + 1);
}

std::vector<EncodedStringView> Store::lrange(std::string_view key, std::int64_t start,
                                             std::int64_t stop) const {
    std::vector<EncodedStringView> out;
    lrange_for_each(
        key, start, stop, [&](std::uint64_t n) { out.reserve(n); },
        [&](const EncodedStringView& v) { out.push_back(v); });
    return out;
}

std::optional<EncodedStringView> Store::lindex(std::string_view key, std::int64_t index) const {
    const List* list = find_list(key);
    if (list == nullptr) return std::nullopt;
    const auto pos = list_position(list->size(), index);
    if (!pos) return std::nullopt;
    return list->view(*pos);
}

std::uint64_t Store::llen(std::string_view key) const {
    const List* list = find_list(key);
    return list == nullptr ? 0 : list->size();
}

std::optional<ListMemoryStats> Store::list_memory_stats(std::string_view key) const {
    const List* list = find_list(key);
    if (list == nullptr) return std::nullopt;
    return list->memory_stats();
}

// ---------------------------------------------------------------- upkeep

List& Store::get_or_create_list(std::string_view key, std::optional<ListImplementation> implementation,
                                bool& created) {
    created = false;
    const auto id = id_of(key);
    // An existing list is returned as it is: `implementation` matters only when the key has to be
    // created, and then falls back to the store's option. A key of another type throws before
    // anything has changed.
    if (id) {
        if (keyspace_.type_at(*id) != KeyType::list) throw std::logic_error(kListOtherType);
        return *list_in(keyspace_.slot_at(*id));
    }
    const ListImplementation chosen = implementation.value_or(options.list_implementation);
    List* list = List::create(chosen == ListImplementation::pma ? keyspace_.list_options_pma()
                                                                : keyspace_.list_options_segmented());
    // The slot holds the List's address rather than the List, so the object stays put when the
    // slot moves. `created` is set after place_value has succeeded, so a throw there leaves the
    // caller with nothing to roll back.
    KeyObjectSlot built{};
    std::memcpy(built.bytes, &list, sizeof list);
    keyspace_.place_value(key, KeyType::list, built);  // destroys the list when it fails
    created = true;
    return *list;
}

void Store::settle_list_write(std::string_view key, List& list, std::uint64_t bytes_before, bool changed) {
    // The byte sum is settled first, because erase_key can end the life of `list`; callers must
    // not use the reference afterwards. An empty list is erased even when `changed` is false.
    keyspace_.note_value_bytes(bytes_before, list_value_bytes(list));
    if (list.empty()) {
        erase_key(key);  // drops the expiry and calls the hook
    } else if (changed) {
        fire_key_changed(key);
    }
}

// ---------------------------------------------------------------- pushes

std::uint64_t Store::list_push(std::string_view key, std::span<const std::string_view> values,
                               bool only_existing, std::optional<ListImplementation> implementation,
                               bool at_front) {
    List* existing = find_list(key);
    if (existing == nullptr && only_existing) return 0;
    bool created = false;
    List& list = existing != nullptr ? *existing : get_or_create_list(key, implementation, created);
    const std::uint64_t before = list_value_bytes(list);
    const std::uint64_t size_before = list.size();
    try {
        std::size_t i = 0;
        // The small form is filled value by value, and a refusal ends the loop with i at the
        // refused value. If the third of five is refused, i is 2 and subspan(2) hands the last
        // three to the full form. At the front each value lands before the previous one, so
        // pushing a, b, c reads c, b, a.
        if (list.is_small() && values.size() <= list.small_room()) {
            while (i < values.size() && list.try_insert_small(at_front ? 0 : list.size(), values[i])) ++i;
        }
        if (i < values.size()) {
            list.ensure_full();
            list.insert_full_batch(values.subspan(i), at_front);
        }
    } catch (...) {
        // Values already pushed stay and are announced; a key this call created and left empty goes.
        if (created && list.empty()) {
            keyspace_.note_value_bytes(before, list_value_bytes(list));
            keyspace_.rollback_last_created_key(key);
        } else {
            settle_list_write(key, list, before, list.size() != size_before);
        }
        throw;
    }
    // The length is read before settling, since an empty `values` on a new key leaves an empty
    // list, which settle_list_write erases along with the key. That call returns 0.
    const std::uint64_t n = list.size();
    settle_list_write(key, list, before, true);
    return n;
}

std::uint64_t Store::lpush(std::string_view key, std::span<const std::string_view> values, bool only_existing,
                           std::optional<ListImplementation> implementation) {
    return list_push(key, values, only_existing, implementation, true);
}

std::uint64_t Store::rpush(std::string_view key, std::span<const std::string_view> values, bool only_existing,
                           std::optional<ListImplementation> implementation) {
    return list_push(key, values, only_existing, implementation, false);
}

// ---------------------------------------------------------------- pops

std::optional<std::string> Store::list_pop_one(std::string_view key, bool at_front) {
    List* list = find_list(key);
    if (list == nullptr) return std::nullopt;
    // A key whose list is already empty is removed here, and the test also keeps size() - 1 below
    // from wrapping round to the largest unsigned value.
    if (list->empty()) {
        erase_key(key);
        return std::nullopt;
    }
    const std::uint64_t before = list_value_bytes(*list);
    std::string value;
    try {
        value = list->erase(at_front ? 0 : list->size() - 1);
    } catch (...) {
        keyspace_.note_value_bytes(before, list_value_bytes(*list));
        throw;
    }
    settle_list_write(key, *list, before, true);
    return value;
}

std::vector<std::string> Store::list_pop_many(std::string_view key, std::uint64_t count, bool at_front) {
    List* list = find_list(key);
    if (list == nullptr || count == 0) return {};
    const std::uint64_t before = list_value_bytes(*list);
    std::vector<std::string> out;
    try {
        out = list->pop_endpoint(count, at_front);
    } catch (...) {
        keyspace_.note_value_bytes(before, list_value_bytes(*list));
        throw;
    }
    settle_list_write(key, *list, before, !out.empty());
    return out;
}

std::optional<std::string> Store::lpop(std::string_view key) { return list_pop_one(key, true); }
std::optional<std::string> Store::rpop(std::string_view key) { return list_pop_one(key, false); }
std::vector<std::string> Store::lpop(std::string_view key, std::uint64_t count) {
    return list_pop_many(key, count, true);
}
std::vector<std::string> Store::rpop(std::string_view key, std::uint64_t count) {
    return list_pop_many(key, count, false);
}

// ---------------------------------------------------------------- LMOVE

std::optional<std::string> Store::lmove(std::string_view source, std::string_view destination, bool from_left,
                                        bool to_left, std::optional<ListImplementation> implementation) {
    List* src = find_list(source);
    if (src == nullptr || src->empty()) return std::nullopt;
    // The element is read first and only removed once the destination holds it, so that no
    // refusal can lose it: the push is the step that needs new room, and when the removal
    // itself is refused the push is undone, which only gives memory back.
    std::string value = src->view(from_left ? 0 : src->size() - 1).to_string();

    if (source == destination) {
        // Taking an element off and putting it back on the same end, or moving the sole element,
        // leaves the list as it was. The list is therefore not touched, yet the hook is called and
        // the value returned.
        if (from_left == to_left || src->size() == 1) {
            fire_key_changed(source);
            return value;
        }
        const std::uint64_t before = list_value_bytes(*src);
        try {
            // For a moment the element is in the list twice. Moving left to right in a, b, c gives
            // a, b, c, a and then b, c, a. If the drop is refused, the undo removes from the
            // `to_left` side, where the copy went, and a, b, c is back.
            src->insert(to_left ? 0 : src->size(), value);
        } catch (...) {
            keyspace_.note_value_bytes(before, list_value_bytes(*src));
            throw;
        }
        try {
            src->drop_endpoint(1, from_left);
        } catch (...) {
            {
                const detail::UnchargedScope lift;  // an undo only gives memory back
                src->drop_endpoint(1, to_left);
            }
            keyspace_.note_value_bytes(before, list_value_bytes(*src));
            throw;
        }
        settle_list_write(source, *src, before, true);
        return value;
    }

    bool created = false;
    // A destination of another type throws here, before either list has changed. A missing or
    // empty source has already returned, so no destination is created for it.
    List& dst = get_or_create_list(destination, implementation, created);
    const std::uint64_t dst_before = list_value_bytes(dst);
    try {
        dst.insert(to_left ? 0 : dst.size(), value);
    } catch (...) {
        keyspace_.note_value_bytes(dst_before, list_value_bytes(dst));
        // A destination made for this move must not survive as an empty key; one that existed
        // before stays and just has its bytes noted.
        if (created) keyspace_.rollback_last_created_key(destination);
        throw;
    }
    // Creating the destination may have moved the source's key id but not its List object.
    const std::uint64_t src_before = list_value_bytes(*src);
    try {
        src->drop_endpoint(1, from_left);
    } catch (...) {
        keyspace_.note_value_bytes(src_before, list_value_bytes(*src));
        {
            const detail::UnchargedScope lift;  // an undo only gives memory back
            dst.drop_endpoint(1, to_left);
        }
        keyspace_.note_value_bytes(dst_before, list_value_bytes(dst));
        if (created) keyspace_.rollback_last_created_key(destination);
        throw;
    }
    // The source goes through settle_list_write because the move may have emptied it. The
    // destination holds at least the moved value, so its bytes are noted directly and the hook is
    // called without a test for emptiness.
    settle_list_write(source, *src, src_before, true);
    keyspace_.note_value_bytes(dst_before, list_value_bytes(dst));
    fire_key_changed(destination);
    return value;
}

// ---------------------------------------------------------------- positional writes

Store::LsetResult Store::lset(std::string_view key, std::int64_t index, std::string_view value) {
    List* list = find_list(key);
    if (list == nullptr) return LsetResult::no_such_key;
    const auto pos = list_position(list->size(), index);
    if (!pos) return LsetResult::index_out_of_range;
    const std::uint64_t before = list_value_bytes(*list);
    try {
        list->set(*pos, value);
    } catch (...) {
        keyspace_.note_value_bytes(before, list_value_bytes(*list));
        throw;
    }
    settle_list_write(key, *list, before, true);
    return LsetResult::set;
}

std::int64_t Store::linsert(std::string_view key, bool before_pivot, std::string_view pivot,
                            std::string_view value) {
    List* list = find_list(key);
    if (list == nullptr) return 0;
    const auto at = list->find(pivot);
    // The result packs three outcomes into one number: 0 for no list, -1 for a pivot that is not
    // in it, otherwise the new length. Inserting after the pivot uses *at + 1, which equals the
    // size when the pivot is last and so appends.
    if (!at) return -1;
    const std::uint64_t before = list_value_bytes(*list);
    try {
        list->insert(before_pivot ? *at : *at + 1, value);
    } catch (...) {
        keyspace_.note_value_bytes(before, list_value_bytes(*list));
        throw;
    }
    const auto n = static_cast<std::int64_t>(list->size());
    settle_list_write(key, *list, before, true);
    return n;
}

std::uint64_t Store::lrem(std::string_view key, std::int64_t count, std::string_view value) {
    List* list = find_list(key);
    if (list == nullptr) return 0;
    const std::uint64_t before = list_value_bytes(*list);
    // After an exception `removed` is still 0, because its assignment never took place, so the
    // sizes before and after tell whether anything went.
    const std::uint64_t size_before = list->size();
    std::uint64_t removed = 0;
    try {
        removed = list->remove(value, count);
    } catch (...) {
        // Removals made before the failure stay and are announced.
        settle_list_write(key, *list, before, list->size() != size_before);
        throw;
    }
    settle_list_write(key, *list, before, removed > 0);
    return removed;
}

void Store::ltrim(std::string_view key, std::int64_t start, std::int64_t stop) {
    List* list = find_list(key);
    if (list == nullptr) return;
    std::uint64_t first = 0, n = 0;
    list_range_bounds(list->size(), start, stop, first, n);
    if (n == 0) {
        erase_key(key);
        return;
    }
    const std::uint64_t before = list_value_bytes(*list);
    const std::uint64_t size_before = list->size();
    try {
        // The tail goes first, while first + n still counts from the original front. With 10
        // elements, start 2 and stop 5, first is 2 and n is 4: four leave the back, then two the
        // front, and four remain.
        list->drop_endpoint(list->size() - (first + n), false);
        list->drop_endpoint(first, true);
    } catch (...) {
        settle_list_write(key, *list, before, list->size() != size_before);
        throw;
    }
    settle_list_write(key, *list, before, true);
}

}  // namespace skelda::core
