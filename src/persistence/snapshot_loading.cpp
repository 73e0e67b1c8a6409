// Store::load, the one entry of every snapshot: it picks the format and, for a Store that holds
// keys, loads beside them and swaps the result in only once the whole stream has loaded.

#include <cstring>
#include <istream>

#include "persistence/rdb.h"
#include "store/store.h"

namespace skelda::core {
namespace {

class ActiveBudgetScope {
public:
    explicit ActiveBudgetScope(const MemoryCeiling& ceiling) : previous_(detail::active_memory_budget) {
        own_.ceiling = &ceiling;
        detail::active_memory_budget = &own_;
    }
    ~ActiveBudgetScope() { detail::active_memory_budget = previous_; }
    ActiveBudgetScope(const ActiveBudgetScope&) = delete;
    ActiveBudgetScope& operator=(const ActiveBudgetScope&) = delete;

private:
    detail::ActiveMemoryBudget* previous_;
    detail::ActiveMemoryBudget own_{};
};

bool starts_as_rdb(std::istream& in) {
    char head[5];
    in.read(head, sizeof head);
    const std::streamsize got = in.gcount();
    in.clear();
    in.seekg(0);
    return got == 5 && std::memcmp(head, "REDIS", 5) == 0;
}

}  // namespace

SnapshotLoadResult Store::load(std::istream& in) {
    if (keyspace_.size() == 0 && ttl_.empty()) {
        // Nothing to protect: load in place (start-up), with no second footprint beside it.
        ActiveBudgetScope scope(memory_ceiling_);
        fire_keyspace_cleared();
        return starts_as_rdb(in) ? rdb::import(*this, in) : load_native(in);
    }
    // Built before the scope: the staging store's empty structures are not the file's values.
    Store staged(options);
    staged.identity_ = identity_;
    SnapshotLoadResult result;
    {
        // Loaded values are charged against this Store's ceiling on top of its live usage: both
        // are held until the swap.
        ActiveBudgetScope scope(memory_ceiling_);
        fire_keyspace_cleared();
        result = starts_as_rdb(in) ? rdb::import(staged, in) : staged.load_native(in);
    }
    swap_contents(staged);
    identity_ = staged.identity_;
    return result;
}

}  // namespace skelda::core
