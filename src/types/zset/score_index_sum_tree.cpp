// Positions and ranks: the sum tree of block counts turns a position into a block and a block
// into the count before it in O(log blocks). It is a cache: built lazily when the memory budget
// allows, dropped on any change of the block list, and every walk falls back to the block counts
// without it.

#include "types/zset/score_index.h"

#include <algorithm>
#include <bit>

#include "foundation/memory_resource.h"

namespace skelda::core {

bool ZSetScoreIndex::ensure_sum_tree() const noexcept {
    if (!block_sums.empty()) return true;
    if (blocks.empty()) return false;
    const std::uint64_t nb = blocks.size();
    std::uint64_t nodes = 1, base = 0;
    if (nb > 1) {
        const std::uint64_t p = std::bit_ceil(nb);
        nodes = 2 * p - 1;
        base = p - 1;
    }
    const std::uint64_t growth = nodes > block_sums.capacity() ? (nodes - block_sums.capacity()) * 8 : 0;
    if (!detail::active_budget_allows(growth)) return false;
    try {
        reserve_memory_vector(block_sums, nodes);
    } catch (...) {
        return false;
    }
    block_sums.assign(nodes, 0);
    tree_leaf_base = base;
    for (std::uint64_t i = 0; i < nb; ++i) block_sums[base + i] = blocks[i].count;
    for (std::uint64_t j = base; j-- > 0;) block_sums[j] = block_sums[2 * j + 1] + block_sums[2 * j + 2];
    return true;
}

void ZSetScoreIndex::adjust_sum_tree(std::uint64_t b, std::int64_t d) const noexcept {
    if (block_sums.empty()) return;
    std::uint64_t j = tree_leaf_base + b;
    block_sums[j] += static_cast<std::uint64_t>(d);
    while (j > 0) {
        j = (j - 1) / 2;
        block_sums[j] += static_cast<std::uint64_t>(d);
    }
}

ZSetScoreIndex::Location ZSetScoreIndex::position_at(std::uint64_t pos) const noexcept {
    // The two ends need no tree: a pop reads only them, and building the tree for it would make
    // every later erase update it.
    if (pos == 0) return {0, 0};
    if (pos + 1 == entry_count) return {blocks.size() - 1, blocks.back().count - 1};
    if (ensure_sum_tree()) {
        std::uint64_t j = 0;
        while (j < tree_leaf_base) {
            const std::uint64_t left = 2 * j + 1;
            const std::uint64_t s = block_sums[left];
            if (pos >= s) {
                pos -= s;
                j = left + 1;
            } else {
                j = left;
            }
        }
        return {j - tree_leaf_base, pos};
    }
    for (std::uint64_t b = 0; b < blocks.size(); ++b) {
        if (pos < blocks[b].count) return {b, pos};
        pos -= blocks[b].count;
    }
    return {blocks.size(), 0};
}

std::uint64_t ZSetScoreIndex::prefix_size(std::uint64_t b) const noexcept {
    if (b == 0) return 0;
    if (ensure_sum_tree()) {
        std::uint64_t j = tree_leaf_base + b;
        std::uint64_t sum = 0;
        while (j > 0) {
            if (j % 2 == 0) sum += block_sums[j - 1];
            j = (j - 1) / 2;
        }
        return sum;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < b && i < blocks.size(); ++i) sum += blocks[i].count;
    return sum;
}

std::vector<ZSetScoreEntry> ZSetScoreIndex::range(std::uint64_t start, std::uint64_t count) const {
    std::vector<ZSetScoreEntry> out;
    if (count == 0 || start >= entry_count) return out;
    const std::uint64_t n = std::min(count, entry_count - start);
    reserve_memory_vector(out, n);
    Location at = position_at(start);
    for (std::uint64_t b = at.block; b < blocks.size() && out.size() < n; ++b) {
        for (std::uint64_t i = (b == at.block ? at.position : 0); i < blocks[b].count && out.size() < n;
             ++i) {
            out.push_back(blocks[b].at(i));
        }
    }
    return out;
}

std::optional<std::uint64_t> ZSetScoreIndex::rank(ZSetScoreEntry entry) const noexcept {
    if (blocks.empty()) return std::nullopt;
    if (entry.prefix == 0) entry.prefix = compute_prefix(entry.member_id);
    const auto loc = find_entry(entry);
    if (!loc) return std::nullopt;
    return prefix_size(loc->block) + loc->position;
}

std::uint64_t ZSetScoreIndex::first_position_by_score(double x, bool exclusive) const noexcept {
    std::uint64_t lo = 0, hi = blocks.size();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const double s = block_max[mid].score;
        const bool ok = exclusive ? s > x : s >= x;
        if (ok)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo >= blocks.size()) return entry_count;
    const std::uint64_t p = exclusive ? blocks[lo].upper_bound_score(x) : blocks[lo].lower_bound_score(x);
    return prefix_size(lo) + p;
}

}  // namespace skelda::core
