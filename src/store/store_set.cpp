// The set operations of the Store. Each finds its keys once, works on the Set in the value slot
// and then keeps the keyspace consistent: the running sum of value bytes, the key-changed hook
// and the deletion of a key whose set became empty.
//
// Failure: the Set's own operations leave a valid set when they throw. What was applied before
// an exception stays applied, is announced through the hook and never leaves an empty set as a
// key; a key this call created and left empty is rolled back without a hook.

#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.h"

namespace skelda::core {
namespace {

inline constexpr const char* kNotASetKey = "get_or_create_set on a key that is not a set";

// Views of the strings, for the batch operations.
std::vector<std::string_view> views_of(const std::vector<std::string>& members) {
    return std::vector<std::string_view>(members.begin(), members.end());
}

// The SINTER driver (the first of the smallest sets) and the others in set-aside order; false
// when a key holds no set.
bool intersection_sources(const Store& store, std::span<const std::string_view> keys, const Set*& driver,
                          std::vector<const Set*>& others) {
    std::uint64_t smallest = ~std::uint64_t{0};
    driver = nullptr;
    others.reserve(keys.size());
    for (const std::string_view key : keys) {
        const Set* s = store.find_set(key);
        if (s == nullptr) return false;
        if (s->size() < smallest) {
            if (driver != nullptr) others.push_back(driver);
            driver = s;
            smallest = s->size();
        } else {
            others.push_back(s);
        }
    }
    return driver != nullptr;
}

bool in_all(const std::vector<const Set*>& sets, std::string_view member) {
    for (const Set* s : sets) {
        if (!s->contains(member)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- lookups

Set* Store::find_set(std::string_view key) {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::set) return nullptr;
    return set_in(keyspace_.slot_at(ref->id));
}

const Set* Store::find_set(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::set) return nullptr;
    return set_in(keyspace_.slot_at(ref->id));
}

std::uint64_t Store::scard(std::string_view key) const {
    const Set* s = find_set(key);
    return s == nullptr ? 0 : s->size();
}

bool Store::sismember(std::string_view key, std::string_view member) const {
    const Set* s = find_set(key);
    return s != nullptr && s->contains(member);
}

std::optional<SetMemoryStats> Store::set_memory_stats(std::string_view key) const {
    const Set* s = find_set(key);
    if (s == nullptr) return std::nullopt;
    return s->memory_stats();
}

// ---------------------------------------------------------------- placement and upkeep

Set* Store::place_set(std::string_view key, std::unique_ptr<Set> set) {
    Set* raw = set.release();
    KeyObjectSlot slot{};
    std::memcpy(slot.bytes, &raw, sizeof raw);
    keyspace_.place_value(key, KeyType::set, slot);  // destroys the set when the key cannot be made
    return raw;
}

void Store::place_loaded_set(std::string_view key, std::unique_ptr<Set> set) {
    if (set == nullptr || set->empty()) return;
    place_set(key, std::move(set));
}

void Store::settle_set_write(std::string_view key, const Set& set, std::uint64_t bytes_before, bool changed) {
    keyspace_.note_value_bytes(bytes_before, set.value_bytes());
    if (set.empty()) {
        erase_key(key);  // drops the expiry and calls the hook
    } else if (changed) {
        fire_key_changed(key);
    }
}

// ---------------------------------------------------------------- adding and removing

std::uint64_t Store::sadd(std::string_view key, std::span<const std::string_view> members) {
    if (members.empty()) return 0;
    const auto id = id_of(key);
    Set* s = nullptr;
    bool created = false;
    if (id) {
        if (keyspace_.type_at(*id) != KeyType::set) throw std::logic_error(kNotASetKey);
        s = set_in(keyspace_.slot_at(*id));
    } else {
        s = place_set(key, Set::make(*keyspace_.set_options()));
        created = true;
    }
    const std::uint64_t before = s->value_bytes();
    const std::uint64_t size_before = s->size();
    auto settle = [&] {
        keyspace_.note_value_bytes(before, s->value_bytes());
        if (s->empty()) {
            if (created) {
                keyspace_.rollback_last_created_key(key);
            } else {
                erase_key(key);
            }
            return;
        }
        if (s->size() != size_before) fire_key_changed(key);
    };
    try {
        s->add_batch(members);
    } catch (...) {
        settle();
        throw;
    }
    settle();
    return s->size() - size_before;
}

std::uint64_t Store::srem(std::string_view key, std::span<const std::string_view> members) {
    Set* s = find_set(key);
    if (s == nullptr) return 0;
    const std::uint64_t before = s->value_bytes();
    const std::uint64_t size_before = s->size();
    try {
        s->erase_many(members);
    } catch (...) {
        settle_set_write(key, *s, before, s->size() != size_before);
        throw;
    }
    const std::uint64_t removed = size_before - s->size();
    if (removed > 0) s->maybe_demote_to_small();
    settle_set_write(key, *s, before, removed > 0);
    return removed;
}

// ---------------------------------------------------------------- random members and popping

std::optional<std::string> Store::srandmember(std::string_view key) const {
    const Set* s = find_set(key);
    return s == nullptr ? std::nullopt : s->random_member();
}

std::vector<std::string> Store::srandmember(std::string_view key, std::uint64_t count, bool distinct) const {
    const Set* s = find_set(key);
    if (s == nullptr) return {};
    return s->random_members(count, distinct);
}

std::optional<std::string> Store::spop(std::string_view key) {
    Set* s = find_set(key);
    if (s == nullptr) return std::nullopt;
    const std::uint64_t before = s->value_bytes();
    std::optional<std::string> popped;
    try {
        popped = s->pop();
    } catch (...) {
        settle_set_write(key, *s, before, false);
        throw;
    }
    settle_set_write(key, *s, before, popped.has_value());
    return popped;
}

std::vector<std::string> Store::spop(std::string_view key, std::uint64_t count) {
    Set* s = find_set(key);
    if (s == nullptr || count == 0) return {};
    const std::uint64_t before = s->value_bytes();
    const std::uint64_t size_before = s->size();
    std::vector<std::string> popped;
    try {
        popped = s->pop_many(count);
    } catch (...) {
        settle_set_write(key, *s, before, s->size() != size_before);
        throw;
    }
    settle_set_write(key, *s, before, !popped.empty());
    return popped;
}

// ---------------------------------------------------------------- algebra

std::vector<std::string> Store::sinter(std::span<const std::string_view> keys) const {
    const Set* driver = nullptr;
    std::vector<const Set*> others;
    if (!intersection_sources(*this, keys, driver, others)) return {};
    std::vector<std::string> out;
    out.reserve(driver->size());
    for (std::uint64_t i = 0; i < driver->size(); ++i) {
        std::string member = driver->member_at(i);
        if (in_all(others, member)) out.push_back(std::move(member));
    }
    return out;
}

std::uint64_t Store::sintercard(std::span<const std::string_view> keys, std::uint64_t limit) const {
    const Set* driver = nullptr;
    std::vector<const Set*> others;
    if (!intersection_sources(*this, keys, driver, others)) return 0;
    std::uint64_t count = 0;
    const std::uint64_t n = driver->size();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (in_all(others, driver->member_at(i))) ++count;
        if (limit != 0 && count >= limit) break;
    }
    return count;
}

std::vector<std::string> Store::sunion(std::span<const std::string_view> keys) const {
    // A charged temporary set keeps the first occurrence of each member in order.
    const std::unique_ptr<Set> seen = Set::make(*keyspace_.set_options());
    for (const std::string_view key : keys) {
        const Set* s = find_set(key);
        if (s == nullptr) continue;
        for (std::uint64_t i = 0; i < s->size(); ++i) seen->add(s->member_at(i));
    }
    std::vector<std::string> out;
    out.reserve(seen->size());
    for (std::uint64_t i = 0; i < seen->size(); ++i) out.push_back(seen->member_at(i));
    return out;
}

std::vector<std::string> Store::sdiff(std::span<const std::string_view> keys) const {
    if (keys.empty()) return {};
    const Set* first = find_set(keys[0]);
    if (first == nullptr) return {};
    std::vector<const Set*> others;
    for (const std::string_view key : keys.subspan(1)) {
        if (const Set* s = find_set(key)) others.push_back(s);
    }
    std::vector<std::string> out;
    out.reserve(first->size());
    for (std::uint64_t i = 0; i < first->size(); ++i) {
        std::string member = first->member_at(i);
        bool excluded = false;
        for (const Set* s : others) {
            if (s->contains(member)) {
                excluded = true;
                break;
            }
        }
        if (!excluded) out.push_back(std::move(member));
    }
    return out;
}

std::uint64_t Store::store_set_result(std::string_view destination, const std::vector<std::string>& members) {
    if (members.empty()) {
        erase_key(destination);
        return 0;
    }
    // Built whole before the destination is touched: a refusal leaves it as it was.
    std::unique_ptr<Set> built = Set::make(*keyspace_.set_options());
    {
        const std::vector<std::string_view> views = views_of(members);
        built->add_batch(views);
    }
    const std::uint64_t size = built->size();
    const auto id = id_of(destination);
    if (id) {
        Set* raw = built.release();
        KeyObjectSlot slot{};
        std::memcpy(slot.bytes, &raw, sizeof raw);
        // Replacing in place cannot fail: the old value goes only as the new one takes its place.
        ttl_.clear(*id);
        fire_key_changed(destination);
        keyspace_.replace_value(*id, KeyType::set, slot);
        keyspace_.compact_arena_if_needed();
    } else {
        place_set(destination, std::move(built));
    }
    fire_key_changed(destination);
    return size;
}

std::uint64_t Store::sinterstore(std::string_view destination, std::span<const std::string_view> keys) {
    return store_set_result(destination, sinter(keys));
}

std::uint64_t Store::sunionstore(std::string_view destination, std::span<const std::string_view> keys) {
    return store_set_result(destination, sunion(keys));
}

std::uint64_t Store::sdiffstore(std::string_view destination, std::span<const std::string_view> keys) {
    return store_set_result(destination, sdiff(keys));
}

// ---------------------------------------------------------------- SMOVE

bool Store::smove(std::string_view source, std::string_view destination, std::string_view member) {
    if (source == destination) return sismember(source, member);
    Set* from = find_set(source);
    if (from == nullptr) return false;
    // The source's removal is prepared first and committed last, once the destination holds
    // the member: a refusal anywhere leaves the member in the source and both sets unchanged.
    Set::PreparedRemoval removal = from->prepare_removal(member);
    if (!removal.armed()) return false;
    const std::string copy(member);
    const auto to_id = id_of(destination);
    if (to_id) {
        if (keyspace_.type_at(*to_id) != KeyType::set) throw std::logic_error(kNotASetKey);
        Set* to = set_in(keyspace_.slot_at(*to_id));
        const std::uint64_t before = to->value_bytes();
        try {
            to->add(copy);
        } catch (...) {
            keyspace_.note_value_bytes(before, to->value_bytes());
            throw;
        }
        keyspace_.note_value_bytes(before, to->value_bytes());
    } else {
        std::unique_ptr<Set> fresh = Set::make(*keyspace_.set_options());
        fresh->add(copy);
        place_set(destination, std::move(fresh));
    }
    // Placing the destination may have moved key ids, not values: the source set stays put.
    const std::uint64_t before = from->value_bytes();
    from->commit_removal(removal);
    settle_set_write(source, *from, before, true);
    fire_key_changed(destination);
    return true;
}

}  // namespace skelda::core
