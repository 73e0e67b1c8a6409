#pragma once
// A memory ceiling that leaves exactly `room` bytes for the budget of the current scope.

#include <cstdint>

#include "foundation/memory.h"

namespace skelda::core::testing {

struct Ceiling {
    MemoryCeiling ceiling;
    detail::ActiveMemoryBudget budget;
    detail::ActiveMemoryBudget* previous;
    explicit Ceiling(std::uint64_t room) {
        ceiling.limit = 1ull << 40;
        budget.ceiling = &ceiling;
        budget.usage = ceiling.limit - room;
        budget.usage_known = true;
        previous = detail::active_memory_budget;
        detail::active_memory_budget = &budget;
    }
    ~Ceiling() { detail::active_memory_budget = previous; }
    Ceiling(const Ceiling&) = delete;
    Ceiling& operator=(const Ceiling&) = delete;
};

}  // namespace skelda::core::testing
