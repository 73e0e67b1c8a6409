#pragma once
// A memory ceiling installed for one scope, so a test can make the next reservation fit or fail.

#include <cstdint>

#include "foundation/memory.h"

namespace skelda::core::testing {

class ScopedBudget {
public:
    ScopedBudget(std::uint64_t limit, std::uint64_t usage) {
        usage_ = usage;
        ceiling_.limit = limit;
        ceiling_.user = &usage_;
        ceiling_.usage = [](void* user) { return *static_cast<std::uint64_t*>(user); };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~ScopedBudget() { detail::active_memory_budget = previous_; }
    std::uint64_t reserved() const { return budget_.reserved; }

private:
    std::uint64_t usage_;
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

}  // namespace skelda::core::testing
