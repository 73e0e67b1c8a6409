#include "store/ttl_set.h"

#include <stdexcept>
#include <string>

namespace skelda::core {

namespace {

TtlEntry make_entry(std::uint64_t deadline, std::uint64_t id) {
    return TtlEntry{PackedU48(deadline), PackedU48(id)};
}

}  // namespace

void TtlSet::set(std::uint64_t key_id, std::uint64_t deadline_ms) {
    const PackedU48 key(key_id);
    // One probe serves both paths: the record is the key's slot, or where it goes (insert_at
    // finds that again should the reservation below have rebuilt the table).
    const Table::InsertSlot slot = deadlines_.find_insert_slot(key);
    if (PackedU48* current = slot.value) {
        const std::uint64_t old = current->value();
        entries_.insert(make_entry(deadline_ms, key_id));  // the only step that can throw
        current->store(deadline_ms);
        entries_.erase_one(make_entry(old, key_id));
        return;
    }
    if (deadlines_.size() == ~std::uint64_t{0}) {
        throw std::length_error(std::string(detail::kSwissTableSizeOverflow));
    }
    deadlines_.reserve_additional(1);
    entries_.insert(make_entry(deadline_ms, key_id));
    try {
        deadlines_.insert_at(slot, key, PackedU48(deadline_ms));
    } catch (...) {
        entries_.erase_one(make_entry(deadline_ms, key_id));
        throw;
    }
}

bool TtlSet::clear(std::uint64_t key_id) noexcept {
    const PackedU48 key(key_id);
    const std::int64_t slot = deadlines_.find_index(key);
    if (slot < 0) return false;
    entries_.erase_one(
        make_entry(deadlines_.slot_at(static_cast<std::uint64_t>(slot)).second.value(), key_id));
    deadlines_.erase_at(slot);
    deadlines_.after_erase();
    return true;
}

std::optional<std::uint64_t> TtlSet::expiry(std::uint64_t key_id) const noexcept {
    const PackedU48* d = deadlines_.find(PackedU48(key_id));
    if (d == nullptr) return std::nullopt;
    return d->value();
}

void TtlSet::clear_all() noexcept {
    entries_.clear_and_release();
    deadlines_.reset();
}

void TtlSet::rekey(std::uint64_t from, std::uint64_t to) noexcept {
    const std::int64_t slot = deadlines_.find_index(PackedU48(from));
    if (slot < 0) return;
    const std::uint64_t d = deadlines_.slot_at(static_cast<std::uint64_t>(slot)).second.value();
    if (to < from) {
        // Block sizes stay as they are: no allocation.
        entries_.replace_with_smaller(make_entry(d, from), make_entry(d, to));
    } else {
        try {
            entries_.insert(make_entry(d, to));
            entries_.erase_one(make_entry(d, from));
        } catch (const std::bad_alloc&) {
            entries_.erase_one(make_entry(d, from));
            deadlines_.erase_at(slot);
            return;  // both structures agree: the key lost its expiry rather than the set its shape
        }
    }
    // Erasing first means the insertion never needs the table to grow: size +
    // tombstones is what it was, so at most a sweep of tombstones at the same
    // capacity runs (at once, charging nothing, when the budget refuses new
    // arrays). Should even that allocation fail, the entry goes into a free
    // slot of the table as it stands: size counts the entry just erased, so the
    // current table has room for it.
    deadlines_.erase_at(slot);
    try {
        deadlines_.insert_or_assign(PackedU48(to), PackedU48(d));
    } catch (const std::bad_alloc&) {
        deadlines_.insert_at(deadlines_.find_insert_slot(PackedU48(to)), PackedU48(to), PackedU48(d));
    }
}

std::optional<TtlEntry> TtlSet::earliest() {
    if (entries_.empty()) return std::nullopt;
    return entries_.nth(0);
}

std::uint64_t TtlSet::allocated_bytes() const noexcept {
    return deadlines_.allocated_bytes() + entries_.allocated_bytes();
}

void TtlSet::check_invariants() const {
    entries_.check_invariants();
    deadlines_.check_invariants();
    if (entries_.size() != deadlines_.size()) throw std::logic_error("TtlSet invariant: (1) counts differ");
    bool ok = true;
    entries_.for_each([&](const TtlEntry& e) {
        const PackedU48* d = deadlines_.find(e.key_id);
        if (d == nullptr || d->value() != e.deadline_ms.value()) ok = false;
    });
    if (!ok) throw std::logic_error("TtlSet invariant: (1) list entry without matching table entry");
}

}  // namespace skelda::core
