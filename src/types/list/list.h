#pragma once
// List: the value of a list key. A small form (one ListListpack blob of at most the options'
// small limit entries) and a full form, behind one set of positional operations. The full form is
// the one the options name for life: a packed-memory-array order over a value arena (FullState)
// or a SegmentedList. A list starts small (or full when the small limit is 0), is promoted when a
// change does not fit the small form and demoted after removals that leave it small enough.
//
// Invariants (check_invariants checks exactly these):
//   (1) a small list holds at most `listpack_max_entries` entries (never with a limit of 0);
//   (2) the representation satisfies its own invariants.
//
// Memory and failure: the List object and a SegmentedList object are charged before they are
// allocated. Promotion, assign and assign_raw build the new form aside and leave the list exactly
// as it was when they throw; a failed small-form change leaves the blob as it was; demotion is
// upkeep and a refused one keeps the full form; removals decode first and change afterwards. A
// failed insert into the packed order leaves the order unchanged and counts the bytes already
// appended to the arena dead. A value compaction builds the new arena aside and widens the order
// before it repoints any slot, so a refusal leaves arena and slots as they were.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/list/adaptive_pma.h"
#include "types/list/list_listpack.h"
#include "types/list/list_options.h"
#include "types/list/list_value_arena.h"
#include "types/list/segmented_list.h"

namespace skelda::core {

struct ListMemoryStats {
    ListImplementation implementation = ListImplementation::segmented;
    std::uint64_t element_count = 0;
    std::uint64_t object_allocated_bytes = 0;
    std::uint64_t value_live_bytes = 0;
    std::uint64_t value_dead_bytes = 0;
    std::uint64_t value_allocated_bytes = 0;
    std::uint64_t order_capacity = 0;
    std::uint64_t order_front_slack = 0;
    std::uint64_t order_back_slack = 0;
    std::uint64_t order_allocated_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
};

// "pma", "segmented" or "unknown".
std::string_view list_implementation_name(ListImplementation implementation);

class List {
public:
    // The packed-memory-array full form: the values and their order.
    struct FullState {
        FullState(const ListOptions& options) noexcept;
        EncodedStringView view(std::uint64_t rank) const noexcept { return values.view(order.at(rank)); }
        ListValueArena values;
        AdaptivePma order;
    };

    // Charges and allocates a new empty list sharing `options`.
    static List* create(std::shared_ptr<ListOptions> options);

    explicit List(std::shared_ptr<ListOptions> options);
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    const ListOptions& options() const noexcept { return *options_; }
    const std::shared_ptr<ListOptions>& shared_options() const noexcept { return options_; }
    std::uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    bool is_small() const noexcept { return std::holds_alternative<ListListpack>(rep_); }
    // Free places of the small form (0 when full).
    std::uint64_t small_room() const noexcept;

    void init_empty();
    void ensure_full();
    void insert(std::uint64_t pos, std::string_view value);
    // Small form only: inserts when it fits; false (nothing changed) when it does not.
    bool try_insert_small(std::uint64_t pos, std::string_view value);
    void insert_full_batch(std::span<const std::string_view> values, bool at_front);
    std::string erase(std::uint64_t pos);
    std::vector<std::string> pop_endpoint(std::uint64_t n, bool at_front);
    // Removes min(n, size) elements from one end without decoding them.
    void drop_endpoint(std::uint64_t n, bool at_front);
    std::uint64_t remove(std::string_view value, std::int64_t count);
    void set(std::uint64_t pos, std::string_view value);
    void maybe_demote() noexcept;
    void assign(std::span<const std::string_view> values);
    void assign_raw(std::span<const std::string_view> values);
    // Optimise: merges the segmented leaves, or compacts and trims the values and the order of the
    // packed form; a refused rebuild keeps the list as it was.
    void compact();
    // Packed form: rewrites the live values into a fresh arena (nothing while compaction is
    // suspended or nothing is dead); maybe_compact_values does so when dead bytes reach 64 KiB and
    // the live bytes, swallowing MaxMemoryExceeded.
    void compact_values();
    void maybe_compact_values();

    EncodedStringView view(std::uint64_t pos) const noexcept;
    // First position at or after `from` whose element equals `value`.
    std::optional<std::uint64_t> find(std::string_view value, std::uint64_t from = 0) const;
    // f(EncodedStringView) for positions first .. first + n - 1 (clamped).
    template <class F>
    void for_range(std::uint64_t first, std::uint64_t n, F&& f) const {
        if (const auto* small = std::get_if<ListListpack>(&rep_)) {
            if (first < small->size())
                small->for_range(static_cast<std::uint32_t>(first), n, f, options_->string_encoding);
        } else if (const auto* pma = std::get_if<1>(&rep_)) {
            const FullState& st = **pma;
            st.order.for_range(first, n, [&](const ListValueRef& ref) { f(st.values.view(ref)); });
        } else {
            std::get<2>(rep_)->for_range(first, n, f);
        }
    }

    ListMemoryStats memory_stats() const noexcept;
    // Bytes held outside the blob pool: this object and the full form's object and vectors.
    std::uint64_t heap_bytes() const noexcept;
    const SegmentedList* segmented() const noexcept {
        const auto* p = std::get_if<2>(&rep_);
        return p == nullptr ? nullptr : p->get();
    }
    const FullState* pma() const noexcept {
        const auto* p = std::get_if<1>(&rep_);
        return p == nullptr ? nullptr : p->get();
    }
    const ListListpack* small() const noexcept { return std::get_if<ListListpack>(&rep_); }

    void check_invariants() const;

private:
    using Rep = std::variant<ListListpack, std::unique_ptr<FullState>, std::unique_ptr<SegmentedList>>;
    std::uint64_t small_limit() const noexcept { return options_->listpack_max_entries; }
    std::unique_ptr<SegmentedList> new_segmented() const;
    std::unique_ptr<FullState> new_pma() const;
    Rep new_full() const;
    bool uses_pma() const noexcept { return options_->implementation == ListImplementation::pma; }
    void after_removal(std::uint64_t dead);
    Rep empty_rep() const;

    std::shared_ptr<ListOptions> options_;
    Rep rep_;
};

}  // namespace skelda::core
