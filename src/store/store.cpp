#include "store/store.h"


#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "foundation/page_block.h"
#include "store/value_dispatch.h"

namespace skelda::core {

namespace {

constexpr std::size_t kMaxBuiltStringBytes = 16777215;  // APPEND / SETRANGE result limit

// Optional "-", at least one digit, nothing else; leading zeros ignored; in range.
std::optional<long long> parse_stored_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '-') {
        negative = true;
        i = 1;
        if (s.size() == 1) return std::nullopt;
    }
    unsigned __int128 v = 0;
    unsigned significant = 0;
    for (; i < s.size(); ++i) {
        const unsigned d = static_cast<unsigned char>(s[i]) - '0';
        if (d > 9) return std::nullopt;
        if (v == 0 && d == 0) continue;
        if (++significant > 19) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) {
        if (v > static_cast<unsigned __int128>(std::numeric_limits<long long>::max()) + 1) return std::nullopt;
        return static_cast<long long>(-static_cast<__int128>(v));
    }
    if (v > static_cast<unsigned __int128>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
}

std::string decimal(long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::uint64_t store_usage(void* user) { return static_cast<const Store*>(user)->tracked_usage(); }

}  // namespace

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char c = text[0];
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// ---------------------------------------------------------------- lifecycle

Store::Store(StoreOptions o)
    : options(o),
      zset_options(make_zset_options(o)),
      memory_ceiling_{o.maxmemory, nullptr, nullptr},
      keyspace_(make_hash_options(o), make_list_options(o), make_set_options(o), make_array_options(o),
                o.string_encoding,
                o.real_time ? MemberIndexImplementation::realtime : MemberIndexImplementation::classic,
                o.real_time || o.hash_implementation == HashImplementation::rt) {
    const double e = o.packed_zset_merge_exponent;
    if (!(e >= 0.0 && e <= 1.0)) throw std::invalid_argument(kBadMergeExponent);
    memory_ceiling_.user = this;
    memory_ceiling_.usage = &store_usage;
    memory_ceiling_.ensure_current_fits();
    reset_replication_identity();
}

Store::~Store() = default;

void Store::clear() {
    ++key_change_count_;
    fire_keyspace_cleared();
    keyspace_.clear();
    ttl_.clear_all();
    value_bytes_ = 0;
}

std::uint64_t Store::now_ms() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::uint64_t>(ns) / 1000000u;
}

void Store::reset_replication_identity() {
    identity_ = ReplicationIdentity{make_replication_id(), 0, -1, true};
}

std::uint64_t Store::next_replication_offset() {
    if (!identity_.present) reset_replication_identity();
    if (identity_.offset == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("replication offset exhausted");
    }
    return ++identity_.offset;
}

// ---------------------------------------------------------------- memory

std::uint64_t Store::tracked_usage() const {
    // Value bytes are reported to the keyspace's running sum or to the Store's
    // (note_value_bytes of either); only their sum has a meaning.
    return keyspace_.structure_bytes() + ttl_.allocated_bytes() + detail::blob_pool_resource().in_use +
           keyspace_.value_bytes() + value_bytes_;
}

MemoryReport Store::memory_report() const {
    MemoryReport r;
    r.realtime_hash_index_pool_bytes = keyspace_.hash_arena_pool_bytes();
    r.realtime_keyspace_index_pool_bytes = keyspace_.key_index().arena_pool_bytes();
    // Each value's own bytes, walked once per key.
    const std::uint64_t n = keyspace_.size();
    for (std::uint64_t id = 0; id < n; ++id) {
        const KeyType type = keyspace_.type_at(id);
        if (type == KeyType::string) continue;
        r.total += detail::value_memory_bytes(type, keyspace_.slot_at(id));
        r.reclaimable += detail::value_reclaimable_bytes(type, keyspace_.slot_at(id));
        r.hash_heap_allocated_bytes += detail::value_hash_heap_bytes(type, keyspace_.slot_at(id));
    }
    r.total += ttl_.allocated_bytes();
    r.total += keyspace_.structure_bytes();
    const auto& pool = detail::blob_pool_resource();
    r.blob_pool_requested_bytes = pool.requested;
    r.blob_pool_capacity_bytes = pool.upstream.bytes;
    r.blob_pool_fragmentation_bytes =
        pool.upstream.bytes > pool.requested ? pool.upstream.bytes - pool.requested : 0;
    r.blob_pool_live_allocations = pool.live;
    r.blob_pool_upstream_allocations = pool.upstream.allocations;
    r.total += pool.in_use;  // the pool's free blocks are an idle reserve, not stored data
    r.reclaimable += keyspace_.storage().dead_bytes;
    return r;
}

StoreMemoryStats Store::memory_stats() const {
    StoreMemoryStats s;
    const std::uint64_t n = keyspace_.size();
    for (std::uint64_t id = 0; id < n; ++id) {
        const KeyType type = keyspace_.type_at(id);
        if (type == KeyType::zset) {
            ++s.zset_count;
            // Every form's bytes, the small blob included (the keyspace figures count it with the
            // blob pool, so value_memory_bytes leaves it out).
            s.zset_value_bytes += detail::zset_in(keyspace_.slot_at(id)).memory_stats(&zset_options).total_allocated_bytes;
        } else if (type == KeyType::packed_zset) {
            ++s.packed_zset_count;
            s.zset_value_bytes += detail::value_memory_bytes(type, keyspace_.slot_at(id));
        }
    }
    s.key_count = n;
    s.keyspace_bytes = keyspace_.structure_bytes();
    s.total_bytes = s.keyspace_bytes + s.zset_value_bytes;
    return s;
}

std::optional<std::uint64_t> Store::optimize(std::string_view key, double target) {
    const auto id = keyspace_.find_id(key);
    if (!id) return std::nullopt;
    const KeyType type = keyspace_.type_at(*id);
    KeyObjectSlot& slot = keyspace_.slot_at(*id);
    const std::uint64_t before = detail::value_memory_bytes(type, slot);
    const auto saved = detail::optimize_value(type, slot, target);
    keyspace_.note_value_bytes(before, detail::value_memory_bytes(type, slot));
    return saved;
}

// ---------------------------------------------------------------- deletion

bool Store::erase_key(std::string_view key) {
    const auto id = keyspace_.find_id(key);
    if (!id) return false;
    erase_id(*id, true);
    return true;
}

void Store::erase_keyspace_at(std::uint64_t id) { erase_id(id, true); }

void Store::erase_id(std::uint64_t id, bool compact) {
    // The key moved into the freed id takes its expiry along (TtlSet::rekey,
    // which needs no memory), so nothing can fail once the deletion has begun.
    ttl_.clear(id);
    fire_key_changed(keyspace_.key_at(id));
    const auto moved = keyspace_.erase_at(id);
    if (moved) ttl_.rekey(*moved, id);
    if (compact) keyspace_.compact_arena_if_needed();
}

// ---------------------------------------------------------------- strings

std::optional<EncodedStringView> Store::get(std::string_view key) const { return keyspace_.get_string(key); }

std::string Store::getrange(std::string_view key, long long start, long long end) const {
    const auto view = keyspace_.get_string(key);
    if (!view) return {};
    const std::string text = view->to_string();
    const long long n = static_cast<long long>(text.size());
    if (n == 0) return {};
    if (end < 0) end += n;
    if (end < 0) end = 0;
    if (end > n - 1) end = n - 1;
    if (start < 0) start += n;
    if (start < 0) start = 0;
    if (end < start) return {};
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
}

std::optional<std::size_t> Store::strlen(std::string_view key) const {
    const auto view = keyspace_.get_string(key);
    if (!view) return std::nullopt;
    return view->size();
}

void Store::store_string(std::string_view key, std::string_view value) { keyspace_.set_string(key, value); }

void Store::set(std::string_view key, std::string_view value) {
    const std::uint64_t id = keyspace_.set_string(key, value);
    if (!ttl_.empty()) ttl_.clear(id);
    fire_key_changed(key);
}

void Store::set_keep_ttl(std::string_view key, std::string_view value) {
    keyspace_.set_string(key, value);
    fire_key_changed(key);
}

bool Store::set_nx(std::string_view key, std::string_view value) {
    if (keyspace_.find_id(key)) return false;
    const std::uint64_t id = keyspace_.create_key(key, KeyType::string);
    try {
        keyspace_.write_string_value(keyspace_.string_at(id), value);
    } catch (...) {
        keyspace_.rollback_created_key(id);
        throw;
    }
    fire_key_changed(key);
    return true;
}

std::optional<std::string> Store::get_del(std::string_view key) {
    std::optional<std::string> old;
    if (auto view = keyspace_.get_string(key)) old = view->to_string();
    erase_key(key);
    return old;
}

std::optional<std::string> Store::get_set(std::string_view key, std::string_view value) {
    std::optional<std::string> old;
    if (auto view = keyspace_.get_string(key)) old = view->to_string();
    keyspace_.set_string(key, value);
    fire_key_changed(key);
    return old;
}

bool Store::mset_nx(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [key, value] : pairs) {
        if (keyspace_.find_id(key)) return false;
    }
    for (const auto& [key, value] : pairs) {
        const std::uint64_t id = keyspace_.set_string(key, value);
        if (!ttl_.empty()) ttl_.clear(id);
        fire_key_changed(key);
    }
    return true;
}

std::optional<std::size_t> Store::append(std::string_view key, std::string_view bytes) {
    const StringEncodingOptions enc = keyspace_.string_encoding();
    if (auto view = keyspace_.get_string(key)) {
        std::string result = view->to_string();
        if (result.size() + bytes.size() > kMaxBuiltStringBytes) return std::nullopt;
        result.append(bytes);
        if (!string_value_fits(result, enc, StringCompressionMode::allow)) return std::nullopt;
        keyspace_.set_string(key, result);
        fire_key_changed(key);
        return result.size();
    }
    if (!string_value_fits(bytes, enc, StringCompressionMode::allow)) return std::nullopt;
    keyspace_.set_string(key, bytes);
    fire_key_changed(key);
    return bytes.size();
}

std::optional<std::size_t> Store::setrange(std::string_view key, std::size_t offset, std::string_view bytes) {
    const auto view = keyspace_.get_string(key);
    const std::size_t current = view ? view->size() : 0;
    if (bytes.empty()) return current;
    if (offset > kMaxBuiltStringBytes || offset + bytes.size() > kMaxBuiltStringBytes) return std::nullopt;
    std::string result = view ? view->to_string() : std::string();
    if (result.size() < offset + bytes.size()) result.resize(offset + bytes.size(), '\0');
    std::memcpy(result.data() + offset, bytes.data(), bytes.size());
    if (!string_value_fits(result, keyspace_.string_encoding(), StringCompressionMode::allow)) {
        return std::nullopt;
    }
    keyspace_.set_string(key, result);
    fire_key_changed(key);
    return result.size();
}

std::optional<long long> Store::incr_by(std::string_view key, long long delta) {
    long long result = delta;
    if (auto view = keyspace_.get_string(key)) {
        const auto old = parse_stored_i64(view->to_string());
        if (!old) return std::nullopt;
        if (__builtin_add_overflow(*old, delta, &result)) return std::nullopt;
    }
    keyspace_.set_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<long long> Store::incr_expire(std::string_view key, unsigned long when_ms, unsigned long now_ms) {
    const auto value = incr_by(key, 1);
    if (!value) return std::nullopt;
    if (*value == 1) expire_at_ms(key, when_ms, now_ms, 0);
    return value;
}

std::optional<long long> Store::incr_bound(std::string_view key, long long delta, long long bound) {
    __int128 sum = delta;
    if (auto view = keyspace_.get_string(key)) {
        const auto old = parse_stored_i64(view->to_string());
        if (!old) return std::nullopt;
        sum = static_cast<__int128>(*old) + delta;
    }
    if (sum > bound) return -1;
    if (sum < std::numeric_limits<long long>::min()) return std::nullopt;
    const long long result = static_cast<long long>(sum);
    keyspace_.set_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<long long> Store::decr_positive(std::string_view key) {
    const auto view = keyspace_.get_string(key);
    if (!view) {
        // An absent key, or one of another type, has no positive counter to take from.
        return -1;
    }
    const auto old = parse_stored_i64(view->to_string());
    if (!old) return std::nullopt;
    if (*old < 1) return -1;
    const long long result = *old - 1;
    keyspace_.set_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<std::string> Store::incr_by_float(std::string_view key, double delta) {
    double old = 0;
    if (auto view = keyspace_.get_string(key)) {
        const auto parsed = parse_double(view->to_string());
        if (!parsed) return std::nullopt;
        old = *parsed;
    }
    const double sum = old + delta;
    if (!std::isfinite(sum)) return std::nullopt;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, sum);
    std::string text(buf, r.ptr);
    keyspace_.set_string(key, text);
    fire_key_changed(key);
    return text;
}

bool Store::compare_and_set(std::string_view key, std::string_view expected, std::string_view value) {
    const auto view = keyspace_.get_string(key);
    if (!view || !view->equals(expected)) return false;
    keyspace_.set_string(key, value);
    fire_key_changed(key);
    return true;
}

bool Store::compare_and_delete(std::string_view key, std::string_view expected) {
    const auto view = keyspace_.get_string(key);
    if (!view || !view->equals(expected)) return false;
    return erase_key(key);
}

ClaimResult Store::claim(std::string_view key, std::string_view other_key, std::string_view value,
                         unsigned long when_ms, unsigned long now_ms) {
    ClaimResult result;
    purge_if_expired(key, now_ms);
    if (set_nx(key, value)) {
        expire_at_ms(key, when_ms, now_ms, 0);
        result.claimed = true;
        return result;
    }
    purge_if_expired(other_key, now_ms);
    if (const auto type = keyspace_.type_of(other_key)) {
        if (*type != KeyType::string) {
            result.wrong_type = true;
        } else {
            result.value = keyspace_.get_string(other_key)->to_string();
        }
    }
    return result;
}

// ---------------------------------------------------------------- expiry

bool Store::purge_if_expired(std::string_view key, std::uint64_t now_ms) {
    if (ttl_.empty()) return false;
    const auto id = keyspace_.find_id(key);
    if (!id) return false;
    const auto deadline = ttl_.expiry(*id);
    if (!deadline || now_ms < *deadline) return false;
    erase_id(*id, true);
    return true;
}

std::uint64_t Store::active_expire(std::uint64_t now_ms, std::uint64_t max) {
    if (max == 0) return 0;
    std::uint64_t count = 0;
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

bool Store::expire_at_ms(std::string_view key, std::uint64_t when_ms, std::uint64_t now_ms, std::uint32_t flags) {
    const auto id = keyspace_.find_id(key);
    if (!id) return false;
    const auto d = ttl_.expiry(*id);
    const bool nx = flags & kExpireNx, xx = flags & kExpireXx, gt = flags & kExpireGt, lt = flags & kExpireLt;
    if (nx) {
        if (d || xx || gt) return false;
    } else if (xx) {
        if (!d) return false;
        if (gt) {
            if (when_ms <= *d || lt) return false;
        } else if (lt) {
            if (when_ms >= *d) return false;
        }
    } else if (gt) {
        if (!d || when_ms <= *d || lt) return false;
    } else if (lt) {
        if (d && when_ms >= *d) return false;
    }
    if (when_ms > now_ms) {
        ttl_.set(*id, when_ms);
        fire_key_changed(key);
        return true;
    }
    erase_id(*id, true);
    return true;
}

std::int64_t Store::pttl_ms(std::string_view key, std::uint64_t now_ms) const {
    const auto id = keyspace_.find_id(key);
    if (!id) return -2;
    const auto d = ttl_.expiry(*id);
    if (!d) return -1;
    if (*d > now_ms) return static_cast<std::int64_t>(*d - now_ms);
    return -2;
}

std::int64_t Store::expiretime_ms(std::string_view key) const {
    const auto id = keyspace_.find_id(key);
    if (!id) return -2;
    const auto d = ttl_.expiry(*id);
    return d ? static_cast<std::int64_t>(*d) : -1;
}

bool Store::persist(std::string_view key) {
    const auto id = keyspace_.find_id(key);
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
    std::uint64_t n = 0;
    for (const auto key : keys) {
        purge_if_expired(key, now_ms);
        if (keyspace_.find_id(key)) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- key operations

RenameResult Store::rename(std::string_view source, std::string_view destination, bool no_overwrite,
                           std::uint64_t now_ms) {
    purge_if_expired(source, now_ms);
    if (!keyspace_.find_id(source)) return RenameResult::no_source;
    if (source == destination) return no_overwrite ? RenameResult::destination_exists : RenameResult::moved;
    purge_if_expired(destination, now_ms);
    const auto destination_id = keyspace_.find_id(destination);
    if (no_overwrite && destination_id) return RenameResult::destination_exists;

    // Everything that can fail happens before the destination goes: the new
    // name's bytes and the key index room are secured first, and deleting the
    // destination secures its own needs before it changes anything.
    const Keyspace::PreparedName prepared = keyspace_.prepare_name(destination);
    if (destination_id) {
        try {
            erase_id(*destination_id, /*compact=*/false);
        } catch (...) {
            keyspace_.abandon_name(prepared);
            throw;
        }
    }
    const std::uint64_t id = *keyspace_.find_id(source);  // the deletion may have moved it
    const std::string old_name(source);
    keyspace_.commit_name(id, prepared);
    keyspace_.compact_arena_if_needed();
    fire_key_changed(old_name);
    fire_key_changed(destination);
    return RenameResult::moved;
}

CopyResult Store::copy(std::string_view source, std::string_view destination, bool replace,
                       std::uint64_t now_ms) {
    if (source == destination) return CopyResult::same_key;
    purge_if_expired(source, now_ms);
    if (!keyspace_.find_id(source)) return CopyResult::no_source;
    purge_if_expired(destination, now_ms);
    const auto destination_id = keyspace_.find_id(destination);
    if (destination_id && !replace) return CopyResult::destination_exists;

    const std::uint64_t source_id = *keyspace_.find_id(source);
    const auto deadline = ttl_.expiry(source_id);
    const KeyType type = keyspace_.type_at(source_id);
    if (type != KeyType::string) {
        // An independent copy is built first; only then is the destination touched.
        KeyObjectSlot built;
        detail::copy_value(type, keyspace_, keyspace_.slot_at(source_id), built);
        if (destination_id) {
            try {
                if (deadline) {
                    ttl_.set(*destination_id, *deadline);
                } else {
                    ttl_.clear(*destination_id);
                }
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
            if (deadline) {
                ttl_.set(*destination_id, *deadline);
            } else {
                ttl_.clear(*destination_id);
            }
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

// ---------------------------------------------------------------- invariants

void Store::check_invariants() const {
    keyspace_.check_invariants();
    ttl_.check_invariants();
    const std::uint64_t n = keyspace_.size();
    bool ok = true;
    ttl_.entries().for_each([&](const TtlEntry& e) {
        if (e.key_id.value() >= n) ok = false;
    });
    if (!ok) throw std::logic_error("Store invariant: (2) expiry of a key id past the key count");
    if (tracked_usage() != memory_report().total) {
        throw std::logic_error("Store invariant: (3) tracked usage differs from the memory report");
    }
}

}  // namespace skelda::core
