#include "store/store.h"

#include <string>

#include "store/value_dispatch.h"

namespace skelda::core {

// ---------------------------------------------------------------- deletion

bool Store::erase_key(std::string_view key) {
    const auto ref = find_ref(key);
    if (!ref) return false;
    erase_id(ref->id, true);
    return true;
}

std::uint64_t Store::del(std::span<const std::string_view> keys, std::uint64_t now_ms) {
    std::uint64_t deleted = 0;
    for (const std::string_view key : keys) {
        if (const auto ref = live_ref(key, now_ms)) {
            erase_id(ref->id, true);
            ++deleted;
        }
    }
    return deleted;
}

void Store::erase_keyspace_at(std::uint64_t id) { erase_id(id, true); }

void Store::erase_id(std::uint64_t id, bool compact) {
    forget_lookup();  // ids move
    // The key moved into the freed id takes its expiry along (TtlSet::rekey,
    // which needs no memory), so nothing can fail once the deletion has begun.
    ttl_.clear(id);
    fire_key_changed(keyspace_.key_at(id));
    const auto moved = keyspace_.erase_at(id);
    if (moved) ttl_.rekey(*moved, id);
    if (compact) keyspace_.compact_arena_if_needed();
}

// ---------------------------------------------------------------- the request's key

std::optional<Store::KeyRef> Store::lookup(std::string_view key) {
    std::optional<KeyRef> ref;
    // Read before the probe, the clock overlaps the probe's memory reads.
    const bool timed = !ttl_.empty();
    const std::uint64_t now = timed ? now_ms() : 0;
    if (const auto id = keyspace_.find_id(key)) {
        ref = KeyRef{*id, keyspace_.type_at(*id)};
        if (timed) {
            const auto deadline = ttl_.expiry(*id);
            if (deadline && now >= *deadline) {
                erase_id(*id, true);
                ref.reset();
            }
        }
    }
    held_ = HeldLookup{key.data(), key.size(), keyspace_.size(), ref ? ref->id : 0, ref.has_value(), true};
    return ref;
}

// ---------------------------------------------------------------- key operations

RenameResult Store::rename(std::string_view source, std::string_view destination, bool no_overwrite,
                           std::uint64_t now_ms) {
    if (!live_ref(source, now_ms)) return RenameResult::no_source;
    if (source == destination) return no_overwrite ? RenameResult::destination_exists : RenameResult::moved;
    const auto destination_ref = live_ref(destination, now_ms);
    if (no_overwrite && destination_ref) return RenameResult::destination_exists;

    // Everything that can fail happens before the destination goes: the new
    // name's bytes and the key index room are secured first, and deleting the
    // destination secures its own needs before it changes anything.
    const Keyspace::PreparedName prepared = keyspace_.prepare_name(destination);
    if (destination_ref) {
        try {
            erase_id(destination_ref->id, /*compact=*/false);
        } catch (...) {
            keyspace_.abandon_name(prepared);
            throw;
        }
    }
    const std::uint64_t id = *keyspace_.find_id(source);  // the deletion may have moved it
    const std::string old_name(source);
    forget_lookup();  // the id changes its name
    keyspace_.commit_name(id, prepared);
    keyspace_.compact_arena_if_needed();
    fire_key_changed(old_name);
    fire_key_changed(destination);
    return RenameResult::moved;
}

// The destination of a COPY takes the source's deadline, or none; only setting one can throw.
void Store::carry_deadline(std::uint64_t id, std::optional<std::uint64_t> deadline) {
    if (deadline) {
        ttl_.set(id, *deadline);
    } else {
        ttl_.clear(id);
    }
}

CopyResult Store::copy(std::string_view source, std::string_view destination, bool replace,
                       std::uint64_t now_ms) {
    if (source == destination) return CopyResult::same_key;
    const auto source_ref = live_ref(source, now_ms);
    if (!source_ref) return CopyResult::no_source;
    std::optional<std::uint64_t> destination_id;
    if (const auto destination_ref = live_ref(destination, now_ms)) destination_id = destination_ref->id;
    if (destination_id && !replace) return CopyResult::destination_exists;

    // Expiring the destination may have moved the source.
    const std::uint64_t source_id = *keyspace_.find_id(source);
    const auto deadline = ttl_.expiry(source_id);
    const KeyType type = keyspace_.type_at(source_id);
    if (type != KeyType::string) {
        // An independent copy is built first; only then is the destination touched.
        KeyObjectSlot built;
        detail::copy_value(type, keyspace_, keyspace_.slot_at(source_id), built);
        if (destination_id) {
            try {
                carry_deadline(*destination_id, deadline);
            } catch (...) {
                detail::destroy_value(type, built);
                throw;
            }
            keyspace_.replace_value(*destination_id, type, built);
        } else {
            const std::uint64_t id = keyspace_.place_value(destination, type, built);
            if (deadline) {
                try {
                    ttl_.set(id, *deadline);
                } catch (...) {
                    erase_id(id, true);
                    throw;
                }
            }
        }
        fire_key_changed(destination);
        return CopyResult::copied;
    }
    const std::string text = keyspace_.string_view_of(keyspace_.string_at(source_id)).to_string();

    if (destination_id) {
        // Replace in place: the new value and the expiry change are secured
        // before the old value goes, so a failure leaves the destination as it was.
        StringValue fresh{};
        keyspace_.write_string_value(fresh, text);
        try {
            carry_deadline(*destination_id, deadline);
        } catch (...) {
            keyspace_.discard_string(fresh);
            throw;
        }
        keyspace_.install_string(*destination_id, fresh);
        keyspace_.compact_arena_if_needed();
    } else {
        const std::uint64_t id = keyspace_.set_string(destination, text);
        if (deadline) {
            try {
                ttl_.set(id, *deadline);
            } catch (...) {
                erase_id(id, true);  // the newest key: nothing moves, nothing to secure
                throw;
            }
        }
    }
    fire_key_changed(destination);
    return CopyResult::copied;
}

std::optional<std::string> Store::random_key(std::uint64_t now_ms, std::uint64_t r) {
    sweep_due(now_ms);
    const std::uint64_t n = keyspace_.size();
    if (n == 0) return std::nullopt;
    return std::string(keyspace_.key_at(r % n));
}

std::uint64_t Store::dbsize(std::uint64_t now_ms) {
    sweep_due(now_ms);
    return keyspace_.size();
}

}  // namespace skelda::core
