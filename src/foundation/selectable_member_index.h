#pragma once

// SelectableMemberIndex<Storage, Meta>: one type for either member index, chosen once by the
// owner when it builds the index: alternative 0 is the efficient MemberIndex held by value,
// alternative 1 the real-time LinearHashIndex on the heap (its buckets live in its arena).
// Lookups and erases dispatch on the variant's index, with no virtual call.
//
// Invariants: those of the held alternative (check_invariants forwards to it).
// Memory and failure: find never fails; erase of an absent member changes nothing. A real-time
// erase runs one maintenance step, which may throw the arena's overflow message after the entry
// is already gone. Destroying alternative 1 returns all its buckets to the arena.

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/linear_hash_index.h"
#include "foundation/member_index.h"

namespace skelda::core {

template <class Storage, class Meta>
class SelectableMemberIndex {
public:
    using Classic = MemberIndex<Storage, Meta>;
    using RealTime = LinearHashIndex<Storage, Meta>;

    std::variant<Classic, std::unique_ptr<RealTime>> index;

    SelectableMemberIndex() = default;
    explicit SelectableMemberIndex(Classic classic) : index(std::in_place_index<0>, std::move(classic)) {}
    explicit SelectableMemberIndex(std::unique_ptr<RealTime> real_time)
        : index(std::in_place_index<1>, std::move(real_time)) {}

    bool is_real_time() const noexcept { return index.index() == 1; }
    Classic& classic() noexcept { return *std::get_if<0>(&index); }
    const Classic& classic() const noexcept { return *std::get_if<0>(&index); }
    RealTime& real_time() noexcept { return **std::get_if<1>(&index); }
    const RealTime& real_time() const noexcept { return **std::get_if<1>(&index); }

    // The stored id of the member, as a pointer into the index valid until its next change;
    // null when absent.
    [[nodiscard]] Meta* find(std::string_view bytes) noexcept {
        return const_cast<Meta*>(std::as_const(*this).find(bytes));
    }
    [[nodiscard]] const Meta* find(std::string_view bytes) const noexcept {
        if (is_real_time()) {
            const RealTime& rt = real_time();
            if (rt.primary_count == 0) return nullptr;
            const std::uint64_t location =
                rt.find_location_with_hash(bytes, detail::linear_hash32(bytes), nullptr);
            return location == RealTime::kNoLocation ? nullptr : rt.meta_at(location);
        }
        const Classic& ci = classic();
        if (ci.capacity == 0) return nullptr;
        const std::uint64_t slot = ci.find_index_with_hash(bytes, detail::member_index_hash32(bytes));
        return slot == Classic::kNone ? nullptr : &ci.meta_at(slot);
    }

    // Removes the member's entry if present (the classic index leaves a tombstone and never
    // shrinks); returns whether it was present.
    bool erase(std::string_view bytes) {
        if (is_real_time()) {
            RealTime& rt = real_time();
            if (rt.primary_count == 0) return false;
            const std::uint64_t location =
                rt.find_location_with_hash(bytes, detail::linear_hash32(bytes), nullptr);
            if (location == RealTime::kNoLocation) return false;
            rt.erase_location(location);
            return true;
        }
        Classic& ci = classic();
        if (ci.capacity == 0) return false;
        const std::uint64_t slot = ci.find_index_with_hash(bytes, detail::member_index_hash32(bytes));
        if (slot == Classic::kNone) return false;
        ci.erase_slot(slot);
        ci.after_erase();
        return true;
    }

    void check_invariants() const {
        if (is_real_time()) {
            real_time().check_invariants();
        } else {
            classic().check_invariants();
        }
    }
};

}  // namespace skelda::core
