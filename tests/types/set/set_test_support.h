#pragma once
// Shared helpers of the set tests: a budget that refuses charges beyond a chosen number of bytes,
// options records, and the members of a set in storage order.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "persistence/codec/snapshot_codec.h"
#include "types/set/set.h"

namespace skelda::core::testing {

// Installs a command scope that accepts `bytes` more bytes and refuses the rest.
class Budget {
public:
    explicit Budget(std::uint64_t bytes) {
        ceiling_.limit = bytes + 1;
        ceiling_.user = nullptr;
        ceiling_.usage = [](void*) -> std::uint64_t { return 1; };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~Budget() { detail::active_memory_budget = previous_; }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

inline SetOptions set_options(std::uint64_t small_limit = 32) {
    SetOptions o;
    o.listpack_max_entries = small_limit;
    return o;
}

inline std::vector<std::string> members_of(const Set& s) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < s.size(); ++i) out.push_back(s.member_at(i));
    return out;
}

// The set's snapshot payload, with or without its stored index.
inline std::string saved(const Set& s, bool with_index) {
    std::string payload;
    snapshot::Writer w{&payload};
    s.save(w, with_index);
    return payload;
}

}  // namespace skelda::core::testing
