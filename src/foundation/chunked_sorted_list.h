#pragma once
// A sorted sequence kept as a row of sorted blocks, for ordered walks from
// the smallest element (active expiry) without per-element allocation.
//
// Invariants:
//   (1) every block is non-empty and ascending; the last element of block i
//       is smaller than the first element of block i + 1;
//   (2) block_last_[i] equals the last element of block i;
//   (3) size_ is the sum of the block sizes;
//   (4) when size_tree_ is built, each leaf holds its block's size (0 past
//       the last block) and each inner node the sum of its children.
// Blocks normally hold 128 to 512 elements. A block holds fewer when it is
// the only block or a merge was skipped for lack of memory, and more than 512
// when the split after an insertion was refused for lack of memory.
//
// Memory: every vector grows through the charging helpers. A failed charge
// leaves the list as it was, except the split after an insertion: its failure
// is absorbed and the insertion stands. Merges and the size tree are optional
// and are skipped when the budget does not allow them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {

template <class T, class Less, std::size_t BlockReserve = 256>
class ChunkedSortedList {
public:
    static constexpr std::size_t kSplitAbove = 2 * BlockReserve;          // 512
    static constexpr std::size_t kMergeAtOrBelow = BlockReserve / 2 - 1;  // 127

    void insert(const T& value) {
        if (blocks_.empty()) {
            reserve_memory_vector_for_push(blocks_, 1);
            reserve_memory_vector_for_push(block_last_, 1);
            std::vector<T> block;
            reserve_memory_vector(block, BlockReserve);
            block.push_back(value);
            block_bytes_ += block.capacity() * sizeof(T);
            blocks_.push_back(std::move(block));
            block_last_.push_back(value);
            size_ = 1;
            drop_tree();
            return;
        }
        std::size_t b = insert_block(value);
        if (blocks_[b].size() > kSplitAbove) {
            split_block(b);  // a failure here propagates; nothing changed yet
            drop_tree();
            b = insert_block(value);
        }
        std::vector<T>& block = blocks_[b];
        auto pos = std::upper_bound(block.begin(), block.end(), value, less_);
        if (block.size() == block.capacity()) {
            const std::size_t offset = static_cast<std::size_t>(pos - block.begin());
            const std::size_t before = block.capacity();
            reserve_memory_vector(block, before == 0 ? BlockReserve : 2 * before);
            block_bytes_ += (block.capacity() - before) * sizeof(T);
            pos = block.begin() + static_cast<std::ptrdiff_t>(offset);
        }
        block.insert(pos, value);
        ++size_;
        if (block.size() > kSplitAbove) {
            try {
                split_block(b);
                drop_tree();
                return;
            } catch (const std::bad_alloc&) {
                // The insertion stands; the oversized block is split by a later insertion.
            }
        }
        block_last_[b] = blocks_[b].back();
        tree_add(b, +1);
    }

    void erase_one(const T& value) {
        if (blocks_.empty()) return;
        auto it = std::lower_bound(block_last_.begin(), block_last_.end(), value, less_);
        if (it == block_last_.end()) return;
        const std::size_t b = static_cast<std::size_t>(it - block_last_.begin());
        std::vector<T>& block = blocks_[b];
        auto pos = std::lower_bound(block.begin(), block.end(), value, less_);
        if (pos == block.end() || less_(value, *pos)) return;
        block.erase(pos);
        --size_;
        if (block.empty()) {
            block_bytes_ -= block.capacity() * sizeof(T);
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
            block_last_.erase(block_last_.begin() + static_cast<std::ptrdiff_t>(b));
            drop_tree();
            return;
        }
        block_last_[b] = block.back();
        tree_add(b, -1);
        if (block.size() > kMergeAtOrBelow || blocks_.size() == 1) return;
        merge_with_next(b + 1 < blocks_.size() ? b : b - 1);
        drop_tree();
    }

    // Replaces `old` by `smaller` (smaller < old, no element equal to smaller
    // present) without changing any block size, so it allocates nothing: the
    // elements between the two places shift by one across blocks. False when
    // `old` is absent.
    bool replace_with_smaller(const T& old, const T& smaller) noexcept {
        if (blocks_.empty()) return false;
        auto it = std::lower_bound(block_last_.begin(), block_last_.end(), old, less_);
        if (it == block_last_.end()) return false;
        const std::size_t bo = static_cast<std::size_t>(it - block_last_.begin());
        auto& old_block = blocks_[bo];
        auto op = std::lower_bound(old_block.begin(), old_block.end(), old, less_);
        if (op == old_block.end() || less_(old, *op)) return false;
        const std::size_t po = static_cast<std::size_t>(op - old_block.begin());
        const std::size_t bn = insert_block(smaller);
        auto& first = blocks_[bn];
        std::size_t start = static_cast<std::size_t>(
            std::upper_bound(first.begin(), first.end(), smaller, less_) - first.begin());
        T carry = smaller;
        for (std::size_t b = bn; b <= bo; ++b) {
            auto& block = blocks_[b];
            const std::size_t end = b == bo ? po : block.size() - 1;  // element pushed out
            T out = block[end];
            for (std::size_t i = end; i > start; --i) block[i] = block[i - 1];
            block[start] = carry;
            carry = out;
            block_last_[b] = block.back();
            start = 0;
        }
        return true;
    }

    // REQUIRES: position < size().
    const T& nth(std::uint64_t position) {
        if (size_tree_.empty() && !blocks_.empty()) try_build_tree();
        if (!size_tree_.empty()) {
            std::size_t node = 0;
            std::uint64_t p = position;
            while (node < tree_leaf_offset_) {
                const std::size_t left = 2 * node + 1;
                if (p >= size_tree_[left]) {
                    p -= size_tree_[left];
                    node = left + 1;
                } else {
                    node = left;
                }
            }
            return blocks_[node - tree_leaf_offset_][p];
        }
        for (const auto& block : blocks_) {
            if (position < block.size()) return block[position];
            position -= block.size();
        }
        return blocks_.back().back();  // unreachable under the precondition
    }

    const T* first() const { return blocks_.empty() ? nullptr : &blocks_.front().front(); }

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear_and_release() {
        std::vector<std::vector<T>>().swap(blocks_);
        std::vector<T>().swap(block_last_);
        std::vector<std::uint64_t>().swap(size_tree_);
        tree_leaf_offset_ = 0;
        size_ = 0;
        block_bytes_ = 0;
    }

    // Capacity in bytes of the block vector, the two side vectors and every block buffer; O(1).
    std::uint64_t allocated_bytes() const {
        std::uint64_t bytes = blocks_.capacity() * sizeof(std::vector<T>) +
                              block_last_.capacity() * sizeof(T) +
                              size_tree_.capacity() * sizeof(std::uint64_t);
        return bytes + block_bytes_;
    }

    std::size_t block_count() const { return blocks_.size(); }
    std::size_t block_size(std::size_t i) const { return blocks_[i].size(); }
    bool tree_built() const { return !size_tree_.empty(); }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& block : blocks_)
            for (const T& v : block) f(v);
    }

    // Checks the invariants listed at the top; throws std::logic_error.
    void check_invariants() const {
        std::uint64_t total = 0;
        if (blocks_.size() != block_last_.size()) throw std::logic_error("block_last_ size");
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            const auto& block = blocks_[i];
            if (block.empty()) throw std::logic_error("empty block");
            if (!std::is_sorted(block.begin(), block.end(), less_))
                throw std::logic_error("block not sorted");
            if (i > 0 && !less_(blocks_[i - 1].back(), block.front()))
                throw std::logic_error("blocks out of order");
            if (less_(block.back(), block_last_[i]) || less_(block_last_[i], block.back()))
                throw std::logic_error("block_last_ stale");
            total += block.size();
        }
        if (total != size_) throw std::logic_error("size_ mismatch");
        std::uint64_t capacity_bytes = 0;
        for (const auto& block : blocks_) capacity_bytes += block.capacity() * sizeof(T);
        if (capacity_bytes != block_bytes_) throw std::logic_error("block_bytes_ mismatch");
        if (!size_tree_.empty()) {
            for (std::size_t leaf = tree_leaf_offset_; leaf < size_tree_.size(); ++leaf) {
                const std::size_t b = leaf - tree_leaf_offset_;
                const std::uint64_t want = b < blocks_.size() ? blocks_[b].size() : 0;
                if (size_tree_[leaf] != want) throw std::logic_error("tree leaf");
            }
            for (std::size_t node = 0; node < tree_leaf_offset_; ++node) {
                if (size_tree_[node] != size_tree_[2 * node + 1] + size_tree_[2 * node + 2])
                    throw std::logic_error("tree node");
            }
        }
    }

private:
    std::size_t insert_block(const T& value) const {
        auto it = std::upper_bound(block_last_.begin(), block_last_.end(), value, less_);
        if (it == block_last_.end()) return blocks_.size() - 1;
        return static_cast<std::size_t>(it - block_last_.begin());
    }

    // All memory is taken before the list changes.
    void split_block(std::size_t b) {
        reserve_memory_vector_for_push(blocks_, 1);
        if (block_last_.size() == block_last_.capacity()) {
            reserve_memory_vector(block_last_, block_last_.empty() ? 1 : 2 * block_last_.capacity());
        }
        std::vector<T>& block = blocks_[b];
        const std::size_t n = block.size();
        std::vector<T> upper;
        reserve_memory_vector(upper, n - n / 2);
        upper.assign(block.begin() + static_cast<std::ptrdiff_t>(n / 2), block.end());
        block.resize(n / 2);
        block_last_[b] = block.back();
        const T upper_last = upper.back();
        block_bytes_ += upper.capacity() * sizeof(T);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
        block_last_.insert(block_last_.begin() + static_cast<std::ptrdiff_t>(b + 1), upper_last);
    }

    void merge_with_next(std::size_t i) {
        std::vector<T>& a = blocks_[i];
        std::vector<T>& c = blocks_[i + 1];
        const std::size_t want = a.size() + c.size();
        if (want > a.capacity() &&
            !detail::active_budget_allows(static_cast<std::uint64_t>(want - a.capacity()) * sizeof(T))) {
            return;
        }
        const std::size_t before = a.capacity();
        try {
            reserve_memory_vector(a, want);
        } catch (const std::bad_alloc&) {
            return;
        }
        block_bytes_ += (a.capacity() - before) * sizeof(T);
        block_bytes_ -= c.capacity() * sizeof(T);
        a.insert(a.end(), c.begin(), c.end());
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        block_last_.erase(block_last_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        block_last_[i] = blocks_[i].back();
        if (blocks_[i].size() > kSplitAbove) {
            // The merged block stays oversized when its split cannot be paid for; the
            // next insertion into it splits it first.
            try {
                split_block(i);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    void try_build_tree() {
        const std::size_t k = blocks_.size();
        std::size_t leaves = 1;
        while (leaves < k) leaves <<= 1;
        const std::size_t nodes = k == 1 ? 1 : 2 * leaves - 1;
        const std::size_t offset = k == 1 ? 0 : leaves - 1;
        if (size_tree_.capacity() < nodes) {
            const std::uint64_t need = (nodes - size_tree_.capacity()) * sizeof(std::uint64_t);
            if (!detail::active_budget_allows(need)) return;
            try {
                reserve_memory_vector(size_tree_, nodes);
            } catch (const std::bad_alloc&) {
                return;
            }
        }
        size_tree_.assign(nodes, 0);
        tree_leaf_offset_ = offset;
        for (std::size_t b = 0; b < k; ++b) size_tree_[offset + b] = blocks_[b].size();
        for (std::size_t node = offset; node-- > 0;) {
            size_tree_[node] = size_tree_[2 * node + 1] + size_tree_[2 * node + 2];
        }
    }

    void drop_tree() {
        size_tree_.clear();
        tree_leaf_offset_ = 0;
    }

    void tree_add(std::size_t b, int delta) {
        if (size_tree_.empty()) return;
        std::size_t node = tree_leaf_offset_ + b;
        for (;;) {
            size_tree_[node] =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(size_tree_[node]) + delta);
            if (node == 0) break;
            node = (node - 1) / 2;
        }
    }

    std::vector<std::vector<T>> blocks_;
    std::vector<T> block_last_;
    std::vector<std::uint64_t> size_tree_;
    std::size_t tree_leaf_offset_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t block_bytes_ = 0;  // capacity of every block buffer, kept so that usage is O(1)
    [[no_unique_address]] Less less_{};
};

}  // namespace skelda::core
