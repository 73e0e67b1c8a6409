#pragma once
// The --maxmemory ceiling and the per-command charge scope.
//
// Every allocation of stored data is charged, before it is made, to the budget of the running
// command, found through the thread-local `detail::active_memory_budget`. A scope measures the
// store's usage once (at its first non-zero charge or `allows` while a limit is set) and then only
// counts what it reserves on top of that measurement.
//
// Invariants of a scope:
//   (1) `reserved` only grows; frees made during the scope are never credited.
//   (2) once `usage_known` is set, `usage` never changes for the scope's life.
//   (3) with a limit set and usage measured, usage < limit and usage + reserved <= limit whenever
//       reserved > 0 (a charge is accepted only when it fits to the byte).
// Failure: `ensure` throws `MaxMemoryExceeded` before anything is reserved; nothing is rolled
// back, charges accepted earlier stay in `reserved` until the scope ends.

#include <cstdint>
#include <new>

namespace skelda::core {

// Thrown by every charge that would pass the ceiling. Derived from std::bad_alloc so that code
// that already handles allocation failure handles it too.
class MaxMemoryExceeded : public std::bad_alloc {
public:
    ~MaxMemoryExceeded() override;
    const char* what() const noexcept override;
};

inline constexpr const char* kMaxMemoryExceededText = "maxmemory limit exceeded";

// One per Store. `usage` reports the bytes in use now; it may walk the whole keyspace, so the
// budget calls it at most once per scope and only when `limit` is not 0.
struct MemoryCeiling {
    using UsageFunction = std::uint64_t (*)(void* user);

    std::uint64_t limit = 0;  // 0: no ceiling
    void* user = nullptr;
    UsageFunction usage = nullptr;

    // Throws MaxMemoryExceeded when a limit is set and the current usage is above it (an initial
    // footprint equal to the limit is accepted).
    void ensure_current_fits() const;
};

namespace detail {

// The only way a charge fails; out of line so that the inlined growth paths stay small.
[[noreturn]] void throw_max_memory_exceeded();

// The charge scope of one command (or script with all its server calls, or one snapshot load).
// Installed by the entry point as a stack local; see the invariants at the top of this file.
struct ActiveMemoryBudget {
    const MemoryCeiling* ceiling = nullptr;  // null: charges are free
    std::uint64_t usage = 0;                 // valid when usage_known
    std::uint64_t reserved = 0;              // sum of accepted charges
    bool usage_known = false;

    // Accepts a charge of n bytes or throws MaxMemoryExceeded.
    void ensure(std::uint64_t n) {
        if (n == 0 || ceiling == nullptr || ceiling->limit == 0) return;
        if (!fits(n)) throw_max_memory_exceeded();
        reserved += n;
    }

    // Whether ensure(n) would succeed now. Never throws and never reserves; the first call of a
    // scope measures the usage like a charge would.
    bool allows(std::uint64_t n) noexcept {
        if (n == 0 || ceiling == nullptr || ceiling->limit == 0) return true;
        return fits(n);
    }

private:
    // Ordered so that no subtraction wraps: a charge fits exactly when usage < limit and
    // usage + reserved + n <= limit.
    bool fits(std::uint64_t n) noexcept {
        if (!usage_known) measure();
        const std::uint64_t limit = ceiling->limit;
        if (usage >= limit) return false;
        if (reserved > limit - usage) return false;
        return limit - usage - reserved >= n;
    }
    void measure() noexcept;
};

// The budget of the running command on this thread; null outside any scope, and then nothing is
// charged. Constant-initialised so that access needs no TLS init wrapper.
inline constinit thread_local ActiveMemoryBudget* active_memory_budget = nullptr;

// Charges n bytes to the active budget, if any. The form every growth path uses.
inline void charge_active_budget(std::uint64_t n) {
    if (ActiveMemoryBudget* budget = active_memory_budget) budget->ensure(n);
}

// Whether optional growth of n bytes fits the active budget (true without one).
inline bool active_budget_allows(std::uint64_t n) noexcept {
    ActiveMemoryBudget* budget = active_memory_budget;
    return budget == nullptr || budget->allows(n);
}

// Lifts the budget for its lifetime: what runs inside is charged to nothing. For work that must
// not be refused (an undo to the state before the command, replication's own bookkeeping while a
// refused command unwinds, a step a removal cannot do without).
class UnchargedScope {
public:
    UnchargedScope() noexcept : previous_(active_memory_budget) { active_memory_budget = nullptr; }
    ~UnchargedScope() { active_memory_budget = previous_; }
    UnchargedScope(const UnchargedScope&) = delete;
    UnchargedScope& operator=(const UnchargedScope&) = delete;

private:
    ActiveMemoryBudget* previous_;
};

// Runs `step` charged; when the ceiling refuses it, runs it again uncharged. For a bounded step of
// an operation that must not fail (a removal); `step` must change nothing when it throws.
template <class Step>
void charged_or_uncharged(Step&& step) {
    try {
        step();
        return;
    } catch (const MaxMemoryExceeded&) {
    }
    const UnchargedScope uncharged;
    step();
}

// Maintenance that gives back `freed` bytes when it is done (an arena compaction). While a command
// scope with a limit is active, this scope replaces it and charges the work against those bytes:
// work that frees more than it takes is never refused for lack of room (it needs none, and a full
// ceiling must not keep deleted bytes held for good), and work that would take more throws
// MaxMemoryExceeded. Without an active limit nothing changes.
class ReclaimingBudgetScope {
public:
    explicit ReclaimingBudgetScope(std::uint64_t freed) noexcept : previous_(active_memory_budget) {
        if (previous_ == nullptr || previous_->ceiling == nullptr || previous_->ceiling->limit == 0) {
            return;
        }
        // A limit of 0 would mean none: with nothing freed, the usage starts at the limit instead.
        base_ = freed == 0 ? 1 : 0;
        ceiling_.limit = freed == 0 ? 1 : freed;
        ceiling_.user = &base_;
        ceiling_.usage = [](void* base) { return *static_cast<std::uint64_t*>(base); };
        budget_.ceiling = &ceiling_;
        active_memory_budget = &budget_;
    }
    ~ReclaimingBudgetScope() { active_memory_budget = previous_; }
    ReclaimingBudgetScope(const ReclaimingBudgetScope&) = delete;
    ReclaimingBudgetScope& operator=(const ReclaimingBudgetScope&) = delete;

private:
    ActiveMemoryBudget* previous_;
    std::uint64_t base_ = 0;
    MemoryCeiling ceiling_;
    ActiveMemoryBudget budget_;
};

}  // namespace detail
}  // namespace skelda::core
