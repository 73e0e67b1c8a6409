// The hash operations of the Store. Each finds the key once, works on the Hash in its value slot
// and keeps the keyspace consistent: the running sum of value bytes, the key-changed hook, the
// rollback of a key it created but could not fill, and the deletion of a key whose hash became
// empty.
//
// Failure: whatever a hash operation applied before an exception stays, is announced through
// the hook (so WATCH sees it) and never leaves an empty hash as a key.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/decimal_integer.h"
#include "store/store.h"
#include "store/number_text.h"

namespace skelda::core {
namespace {

// The slot holds the Hash object itself, not a pointer to it. The reference is therefore tied to
// the slot and must not be used after a deletion, which can move keys between ids.
Hash& hash_in(KeyObjectSlot& slot) noexcept { return *reinterpret_cast<Hash*>(slot.bytes); }
const Hash& hash_in(const KeyObjectSlot& slot) noexcept { return *reinterpret_cast<const Hash*>(slot.bytes); }

std::optional<std::int64_t> parse_stored_i64(const std::string& text) { return parse_i64(text); }

}  // namespace

HashContext& Store::hash_context() {
    // Filled on first use and then shared by the hashes of this store, which keep a pointer to it.
    // The options are copied at that moment.
    if (!hash_context_ready_) {
        hash_context_.arena = &keyspace_.hash_blob_arena();
        hash_context_.options = keyspace_.hash_options();
        // A configured budget of zero is raised to 1, so hashes do not see zero.
        if (hash_context_.options.compaction_work_budget == 0)
            hash_context_.options.compaction_work_budget = 1;
        hash_context_.hook_user = &keyspace_;
        hash_context_.compaction_hook = &Keyspace::compact_hash_arena_if_needed;
        hash_context_.rt_arena = &keyspace_.realtime_hash_arena_slot();
        hash_context_ready_ = true;
    }
    return hash_context_;
}

Hash* Store::find_hash(std::string_view key) {
    const auto ref = find_ref(key);
    // Null stands for a missing key and for a key of another type; a caller that must tell them
    // apart has to look up the id as well.
    if (!ref || ref->type != KeyType::hash) return nullptr;
    return &hash_in(keyspace_.slot_at(ref->id));
}

const Hash* Store::find_hash(std::string_view key) const {
    const auto ref = find_ref(key);
    if (!ref || ref->type != KeyType::hash) return nullptr;
    return &hash_in(keyspace_.slot_at(ref->id));
}

// ---------------------------------------------------------------- reads

bool Store::hexists(std::string_view key, std::string_view field) const {
    const Hash* h = find_hash(key);
    return h != nullptr && h->get(field).has_value();
}

std::uint64_t Store::hlen(std::string_view key) const {
    const Hash* h = find_hash(key);
    return h == nullptr ? 0 : h->size();
}

std::optional<EncodedStringView> Store::hget(std::string_view key, std::string_view field) const {
    const Hash* h = find_hash(key);
    if (h == nullptr) return std::nullopt;
    return h->get(field);
}

std::uint64_t Store::hstrlen(std::string_view key, std::string_view field) const {
    const auto v = hget(key, field);
    // A missing field and an empty value both give 0.
    return v ? v->size() : 0;
}

std::optional<HashMemoryStats> Store::hash_memory_stats(std::string_view key) const {
    const Hash* h = find_hash(key);
    if (h == nullptr) return std::nullopt;
    return h->memory_stats();
}

// ---------------------------------------------------------------- writes

template <class Op>
auto Store::hash_write(std::string_view key, std::optional<HashImplementation> implementation, Op&& op) {
    // Shared frame of the hash writes: find or create the key, run op on its hash, then settle the
    // byte sum and undo a creation that stayed empty. On success the caller fires the hook, since
    // only it knows whether the result means a change; on failure the hook is fired here, and only
    // if op set partial.
    HashContext& ctx = hash_context();
    bool created = false;
    std::uint64_t id;
    if (const auto found = id_of(key)) {
        id = *found;
        if (keyspace_.type_at(id) != KeyType::hash)
            throw std::logic_error("hash write over a key of another type");
    } else {
        // The key has to exist first, because the hash is built directly inside its slot.
        id = keyspace_.create_key(key, KeyType::hash);
        try {
            hash_in(keyspace_.slot_at(id))
                .init_empty(&ctx, hash_implementation_for(implementation) == HashImplementation::rt);
        } catch (...) {
            // No usable hash exists yet, so the key is withdrawn by id and no bytes have to be
            // settled.
            keyspace_.rollback_created_key(id);
            throw;
        }
        // The bytes of the empty hash are entered here, so the count taken below starts after
        // them. If it starts at 64 and grows to 100, the sum gets 64 now and 36 later.
        keyspace_.note_value_bytes(0, hash_in(keyspace_.slot_at(id)).value_bytes());
        created = true;
    }
    Hash& h = hash_in(keyspace_.slot_at(id));
    const std::uint64_t before = h.value_bytes();
    bool partial = false;  // set by an operation that applied changes before it threw
    try {
        auto result = op(h, partial);
        // Settled before the emptiness test, so the sum is up to date when the key is rolled back.
        keyspace_.note_value_bytes(before, h.value_bytes());
        // Happens when op declines on a new key: hincrbyfloat with an infinite increment returns
        // nullopt without storing a field, and the key made for it goes away again without a hook.
        if (h.empty()) {
            // Only a created key can be empty here (writes never remove fields).
            keyspace_.rollback_last_created_key(key);
        } else {
            h.maybe_compact_keyspace();
        }
        return result;
    } catch (...) {
        // What op applied before it threw stays in the hash, so its bytes are counted here as
        // well.
        keyspace_.note_value_bytes(before, h.value_bytes());
        if (h.empty()) {
            if (created) keyspace_.rollback_last_created_key(key);
        } else if (partial) {
            // The exception skips the caller's own hook call, so the partial change is announced
            // here.
            fire_key_changed(key);
        }
        throw;
    }
}

int Store::hset(std::string_view key, std::string_view field, std::string_view value,
                std::optional<HashImplementation> implementation) {
    const int r = hash_write(key, implementation, [&](Hash& h, bool&) { return h.set(field, value); });
    fire_key_changed(key);
    return r;
}

std::uint64_t Store::hset_many(std::string_view key,
                               std::span<const std::pair<std::string_view, std::string_view>> pairs,
                               std::optional<HashImplementation> implementation) {
    // Returns before hash_write, so an empty list does not create a key or call the hook.
    if (pairs.empty()) return 0;
    // Passing partial on lets set_many report that some pairs were stored before it threw, which
    // hash_write needs to decide on the hook.
    const std::uint64_t r =
        hash_write(key, implementation, [&](Hash& h, bool& partial) { return h.set_many(pairs, &partial); });
    fire_key_changed(key);
    return r;
}

int Store::hsetnx(std::string_view key, std::string_view field, std::string_view value,
                  std::optional<HashImplementation> implementation) {
    const bool set = hash_write(key, implementation, [&](Hash& h, bool&) { return h.set_nx(field, value); });
    // A field that was already there leaves the hash unchanged, so watchers are not told.
    if (set) fire_key_changed(key);
    return set ? 1 : 0;
}

std::optional<std::int64_t> Store::hincrby(std::string_view key, std::string_view field,
                                           std::int64_t increment,
                                           std::optional<HashImplementation> implementation) {
    const auto r = hash_write(key, implementation, [&](Hash& h, bool&) -> std::optional<std::int64_t> {
        // A missing field counts as 0.
        std::int64_t current = 0;
        if (const auto v = h.get(field)) {
            const auto parsed = parse_stored_i64(v->to_string());
            // Text that is no integer and a sum that overflows both end in nullopt, with the
            // stored value untouched.
            if (!parsed) return std::nullopt;
            current = *parsed;
        }
        std::int64_t sum;
        // With 9223372036854775807 stored and an increment of 1, the builtin reports overflow and
        // nothing is written.
        if (__builtin_add_overflow(current, increment, &sum)) return std::nullopt;
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars always
        // has room. It adds no terminator, hence the explicit length below.
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, sum).ptr;
        h.set(field, std::string_view(buf, static_cast<std::size_t>(end - buf)));
        return sum;
    });
    if (r) fire_key_changed(key);
    return r;
}

std::optional<std::string> Store::hincrbyfloat(std::string_view key, std::string_view field, double increment,
                                               std::optional<HashImplementation> implementation) {
    auto r = hash_write(key, implementation, [&](Hash& h, bool&) -> std::optional<std::string> {
        double sum;
        if (const auto v = h.get(field)) {
            const auto current = parse_double(v->to_string());
            if (!current) return std::nullopt;
            sum = *current + increment;
        } else {
            // Adding to 0.0 turns an increment of -0.0 into plain 0, so the sign of a negative
            // zero is not stored.
            sum = 0.0 + increment;
        }
        // Catches infinities and NaN, whether they come from the stored number, the increment or
        // their sum.
        if (!std::isfinite(sum)) return std::nullopt;
        // The same text is stored and returned, so the caller sees exactly what a later hget
        // reads.
        std::string text = plain_double_text(sum);
        h.set(field, text);
        return text;
    });
    if (r) fire_key_changed(key);
    return r;
}

std::optional<bool> Store::hash_set_if_greater(std::string_view key, std::string_view field, double score,
                                               std::string_view value) {
    // Checked first, because the early return below would otherwise answer false for a key of
    // another type.
    if (find_hash(key) == nullptr && id_of(key))
        throw std::logic_error("hash write over a key of another type");
    // Without a hash to compare with, a score of minus infinity or NaN is refused before a key is
    // created. The negated comparison is what catches NaN, for which each ordering test is false.
    if (find_hash(key) == nullptr && !(score >= -std::numeric_limits<double>::max())) return false;
    const auto r = hash_write(key, std::nullopt, [&](Hash& h, bool&) -> std::optional<bool> {
        if (const auto v = h.get(field)) {
            const auto current = parse_double(v->to_string());
            if (!current) return std::nullopt;
            // Only a strictly greater score wins: 5 against a stored 5 returns false, and so does
            // a NaN score.
            if (!(*current < score)) return false;
        }
        // What is stored is value, not score. The next call parses this text as the current
        // number, and returns nullopt if it is not one.
        h.set(field, value);
        return true;
    });
    if (r && *r) fire_key_changed(key);
    return r;
}

// ---------------------------------------------------------------- removals

void Store::settle_hash_removal(std::string_view key, Hash& hash, std::uint64_t bytes_before,
                                std::uint64_t removed) {
    // Comes before the possible deletion, which subtracts the bytes the hash has now.
    keyspace_.note_value_bytes(bytes_before, hash.value_bytes());
    if (removed == 0) return;
    if (hash.empty()) {
        erase_key(key);  // calls the hook
        // The hash is gone once its key is erased, so the compaction below must not be reached.
        return;
    }
    fire_key_changed(key);
    hash.maybe_compact_keyspace();
}

std::uint64_t Store::hdel_many(std::string_view key, std::span<const std::string_view> fields) {
    Hash* h = find_hash(key);
    if (h == nullptr) return 0;
    const std::uint64_t before = h->value_bytes();
    std::uint64_t removed = 0;
    try {
        // The count also goes out through the pointer, because a throw skips the assignment. If
        // the third field fails after two were removed, removed is 2 in the handler.
        removed = h->erase_many(fields, &removed);
    } catch (...) {
        // Fields removed before the failure stay removed: announce them, drop an emptied key.
        settle_hash_removal(key, *h, before, removed);
        throw;
    }
    // May delete the key, so h must not be used after this; only the count is.
    settle_hash_removal(key, *h, before, removed);
    return removed;
}

bool Store::hdel(std::string_view key, std::string_view field) {
    const std::string_view one[1] = {field};
    return hdel_many(key, one) == 1;
}

bool Store::hash_compare_and_delete(std::string_view key, std::string_view field, std::string_view expected) {
    const Hash* h = find_hash(key);
    if (h == nullptr) return false;
    const auto v = h->get(field);
    // A missing field and a different value both return false and leave the hash alone.
    if (!v || !v->equals(expected)) return false;
    return hdel(key, field);
}

// ---------------------------------------------------------------- snapshot payload

void Store::adopt_hash_context(HashContext* previous) noexcept {
    // Repoints hashes that still refer to the previous context to the one of this store. Hashes
    // with some other context are left as they are.
    HashContext* own = &hash_context();
    const std::uint64_t n = keyspace_.size();
    for (std::uint64_t id = 0; id < n; ++id) {
        if (keyspace_.type_at(id) != KeyType::hash) continue;
        Hash& h = hash_in(keyspace_.slot_at(id));
        // The word holds the context address with a tag in its low three bits, and the tag has to
        // survive. With the new context at 0x2000, a word of 0x1003 becomes 0x2003. This relies on
        // contexts being aligned to 8 bytes.
        if (h.context() == previous) h.word = reinterpret_cast<std::uintptr_t>(own) | (h.word & 7);
    }
}

void Store::save_hash_payload(std::uint64_t id, snapshot::Writer& writer, bool accelerators) const {
    // Neither checks the type nor writes the key name; the caller must pass the id of a hash and
    // store the name itself.
    hash_in(keyspace_.slot_at(id)).save(writer, accelerators);
}

void Store::load_hash_payload(std::string_view key, snapshot::Reader& reader, bool accelerators_accepted,
                              bool has_implementation_byte) {
    // Checked before the payload is read, so a duplicate is refused without building a hash.
    if (id_of(key)) throw snapshot::snapshot_error("snapshot key duplicated");
    KeyObjectSlot built{};
    // Built in a local slot, so the key enters the keyspace only once its hash has loaded
    // completely.
    Hash& h = hash_in(built);
    Hash::load(h, reader, accelerators_accepted, &hash_context(), hash_implementation_for(std::nullopt),
               has_implementation_byte);
    // An empty hash must not become a key. Nothing else owns the local slot, so its representation
    // is released by hand, and the record is skipped without an error.
    if (h.empty()) {
        h.destroy_representation();
        return;
    }
    keyspace_.place_value(key, KeyType::hash, built);
}

}  // namespace skelda::core
