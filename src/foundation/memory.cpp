/*
 * Measures stored usage against the ceiling and throws when it is exceeded.
 */
#include "foundation/memory.h"

namespace skelda::core {

MaxMemoryExceeded::~MaxMemoryExceeded() = default;

const char* MaxMemoryExceeded::what() const noexcept { return kMaxMemoryExceededText; }

void MemoryCeiling::ensure_current_fits() const {
    if (limit == 0 || usage == nullptr) return;
    // With limit 100, usage 100 passes here, though `fits` then refuses even one byte.
    if (usage(user) > limit) detail::throw_max_memory_exceeded();
}

namespace detail {

void throw_max_memory_exceeded() { throw MaxMemoryExceeded(); }

void ActiveMemoryBudget::measure() noexcept {
    // Without a usage function, charges may fill the whole limit.
    usage = ceiling->usage != nullptr ? ceiling->usage(ceiling->user) : 0;
    usage_known = true;
}

}  // namespace detail
}  // namespace skelda::core
