#pragma once
// Shared helpers of the sorted-set tests: a reference model (ordered set of (score, member)), a
// comparison of a ZSet against it, and a memory budget that fails after a chosen number of bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/memory.h"
#include "types/zset/zset.h"

namespace skelda::core::testing {

// Order of the reference: score, then member bytes unsigned, shorter first.
struct EntryLess {
    bool operator()(const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

struct Model {
    std::set<std::pair<double, std::string>, EntryLess> order;
    std::map<std::string, double> scores;

    void put(const std::string& m, double s) {
        auto it = scores.find(m);
        if (it != scores.end()) order.erase({it->second, m});
        scores[m] = s;
        order.insert({s, m});
    }
    bool erase(const std::string& m) {
        auto it = scores.find(m);
        if (it == scores.end()) return false;
        order.erase({it->second, m});
        scores.erase(it);
        return true;
    }
    std::vector<std::pair<double, std::string>> ascending() const { return {order.begin(), order.end()}; }
};

inline std::vector<std::pair<double, std::string>> contents(const ZSet& z) {
    std::vector<std::pair<double, std::string>> out;
    z.for_each_entry([&](std::string_view m, double s) { out.emplace_back(s, std::string(m)); });
    return out;
}

// Same members, same scores (bit for bit apart from the sign of zero), same order.
inline ::testing::AssertionResult same_contents(const ZSet& z, const Model& model) {
    if (const char* broken = z.invariant_failure()) {
        std::string detail;
        if (z.is_full()) {
            try {
                z.members().check_invariants();
            } catch (const std::exception& e) {
                detail = e.what();
            }
        }
        return ::testing::AssertionFailure() << "invariant " << broken << " " << detail;
    }
    const auto got = contents(z);
    const auto want = model.ascending();
    if (z.size() != want.size())
        return ::testing::AssertionFailure() << "size " << z.size() << " want " << want.size();
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "walk " << got.size() << " want " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].second != want[i].second || !(got[i].first == want[i].first)) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": got (" << got[i].first << ", '" << got[i].second << "') want ("
                   << want[i].first << ", '" << want[i].second << "')";
        }
    }
    return ::testing::AssertionSuccess();
}

// A ceiling whose usage is 0, so a budget accepts exactly `allowed` bytes.
struct BudgetScope {
    MemoryCeiling ceiling;
    detail::ActiveMemoryBudget budget;
    detail::ActiveMemoryBudget* saved;

    explicit BudgetScope(std::uint64_t allowed) {
        ceiling.limit = allowed == 0 ? 1 : allowed;
        ceiling.usage = [](void*) -> std::uint64_t { return 0; };
        budget.ceiling = &ceiling;
        if (allowed == 0) {
            budget.usage = 1;  // usage at the limit: every charge fails
            budget.usage_known = true;
        }
        saved = detail::active_memory_budget;
        detail::active_memory_budget = &budget;
    }
    ~BudgetScope() { detail::active_memory_budget = saved; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
};

inline ZSetOptions options_with(std::uint64_t small_limit, std::uint8_t mode, std::uint64_t target,
                                bool texts) {
    ZSetOptions o;
    o.listpack_max_entries = small_limit;
    o.rank_cache_mode = mode;
    o.load_factor = target;
    o.score_string_cache = texts;
    return o;
}

}  // namespace skelda::core::testing
