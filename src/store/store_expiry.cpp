/*
 * Gives keys their deadlines and deletes them once these have passed. Deadlines live in ttl_ under
 * the key's id, and the id comes from the keyspace. A due key goes either when it is looked up by
 * name or in a sweep that takes the earliest deadline first; the const queries only report. Each
 * deletion goes through erase_id, which may move another key into the freed id, so an id found
 * before a deletion must be looked up again after it.
 */
#include "store/store.h"

namespace skelda::core {

// ---------------------------------------------------------------- expiry

std::optional<Store::KeyRef> Store::live_ref(std::string_view key, std::uint64_t now_ms) {
    const auto ref = find_ref(key);
    if (!ref || ttl_.empty()) return ref;
    const auto deadline = ttl_.expiry(ref->id);
    // A key lives strictly before its deadline: due at 1000, it is returned at 999 and deleted at
    // 1000.
    if (!deadline || now_ms < *deadline) return ref;
    erase_id(ref->id, true);
    return std::nullopt;
}

bool Store::purge_if_expired(std::string_view key, std::uint64_t now_ms) {
    if (ttl_.empty()) return false;
    const auto id = id_of(key);
    if (!id) return false;
    const auto deadline = ttl_.expiry(*id);
    if (!deadline || now_ms < *deadline) return false;
    erase_id(*id, true);
    return true;
}

std::uint64_t Store::active_expire(std::uint64_t now_ms, std::uint64_t max) {
    // Needed up front, since the loop compares the count with max only after a deletion.
    if (max == 0) return 0;
    std::uint64_t count = 0;
    // Fetched anew each round, because the deletion drops this entry and may give another one a
    // new id.
    while (auto entry = ttl_.earliest()) {
        if (now_ms < entry->deadline_ms.value()) break;
        erase_id(entry->key_id.value(), true);
        if (++count == max) break;
    }
    return count;
}

void Store::sweep_due(std::uint64_t now_ms) {
    while (auto entry = ttl_.earliest()) {
        if (now_ms < entry->deadline_ms.value()) break;
        erase_id(entry->key_id.value(), true);
    }
}

bool Store::expire_at_ms(std::string_view key, std::uint64_t when_ms, std::uint64_t now_ms,
                         std::uint32_t flags) {
    const auto id = id_of(key);
    if (!id) return false;
    const auto d = ttl_.expiry(*id);
    const bool nx = flags & kExpireNx, xx = flags & kExpireXx, gt = flags & kExpireGt, lt = flags & kExpireLt;
    if (nx) {
        // NX needs a key without a deadline. LT may accompany it, since having no deadline counts
        // as infinitely late.
        if (d || xx || gt) return false;
    } else if (xx) {
        if (!d) return false;
        if (gt) {
            // GT is strict: against a deadline of 5000, 5000 is refused and 5001 accepted. GT with
            // LT can never hold.
            if (when_ms <= *d || lt) return false;
        } else if (lt) {
            if (when_ms >= *d) return false;
        }
    } else if (gt) {
        // No deadline counts as infinite, so GT fails on such a key while LT below succeeds.
        if (!d || when_ms <= *d || lt) return false;
    } else if (lt) {
        if (d && when_ms >= *d) return false;
    }
    if (when_ms > now_ms) {
        ttl_.set(*id, when_ms);
        fire_key_changed(key);
        return true;
    }
    // A time that is not in the future deletes the key at once and still returns true; erase_id
    // calls the hook.
    erase_id(*id, true);
    return true;
}

std::int64_t Store::pttl_ms(std::string_view key, std::uint64_t now_ms) const {
    const auto id = id_of(key);
    if (!id) return -2;
    const auto d = ttl_.expiry(*id);
    if (!d) return -1;
    if (*d > now_ms) return static_cast<std::int64_t>(*d - now_ms);
    // Past its deadline but not yet deleted, the key is reported as missing, because a const
    // method cannot remove it.
    return -2;
}

std::int64_t Store::expiretime_ms(std::string_view key) const {
    const auto id = id_of(key);
    if (!id) return -2;
    const auto d = ttl_.expiry(*id);
    // The clock is not consulted, so a deadline that has already passed is still returned.
    return d ? static_cast<std::int64_t>(*d) : -1;
}

bool Store::persist(std::string_view key) {
    const auto id = id_of(key);
    if (!id) return false;
    if (!ttl_.clear(*id)) return false;
    fire_key_changed(key);
    return true;
}

bool Store::compare_and_expire(std::string_view key, std::string_view expected, std::uint64_t when_ms,
                               std::uint64_t now_ms) {
    const auto view = keyspace_.get_string(key);
    if (!view || !view->equals(expected)) return false;
    return expire_at_ms(key, when_ms, now_ms, 0);
}

std::uint64_t Store::touch(std::span<const std::string_view> keys, std::uint64_t now_ms) {
    return count_live(keys, now_ms);
}

std::uint64_t Store::count_live(std::span<const std::string_view> keys, std::uint64_t now_ms) {
    std::uint64_t n = 0;
    for (const auto key : keys) {
        // A key named twice counts twice, and expired keys are deleted along the way.
        if (live_ref(key, now_ms)) ++n;
    }
    return n;
}

}  // namespace skelda::core
