#pragma once
// Test support: a command scope whose ceiling sits `headroom` bytes above the store's usage.

#include <cstdint>

#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core::testing {

class Headroom {
public:
    Headroom(Store& store, std::uint64_t headroom) {
        // One byte above the real usage on both sides, so that an empty store with no headroom
        // still has a limit (0 would mean none).
        ceiling_.limit = store.tracked_usage() + 1 + headroom;
        ceiling_.user = &store;
        ceiling_.usage = [](void* s) { return static_cast<Store*>(s)->tracked_usage() + 1; };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~Headroom() { detail::active_memory_budget = previous_; }
    Headroom(const Headroom&) = delete;
    Headroom& operator=(const Headroom&) = delete;

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

}  // namespace skelda::core::testing
