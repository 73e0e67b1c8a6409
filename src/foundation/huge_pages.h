#pragma once
// Huge-page backing of full arena blocks (--arena-hugetlb).
//
// A block that an arena closes may move into one huge-page mapping of the arena's full block size,
// when the switch is on, huge pages exist, the size is a multiple of the huge page size and the
// budget allows the growth. The move is optional: any refusal or failed mapping leaves the block as
// it was and reports false; only the charge of the growth can throw (MaxMemoryExceeded), and then
// the old block stays in place.

#include <cstdint>
#include <memory>

namespace skelda::core {
namespace hugetlb {

// The process-wide switch, off by default, set by start-up while parsing --arena-hugetlb. When on,
// background saves and streamed snapshots are refused (copy-on-write of huge pages after a fork
// can exhaust the huge-page pool).
bool arena_enabled() noexcept;
void set_arena_enabled(bool enabled) noexcept;

// The smallest huge page size above the base page size listed in /sys/kernel/mm/hugepages, or 0;
// found on the first call and cached for the life of the process.
std::uint64_t hugepage_bytes();

// Whether huge pages of hugepage_bytes()'s size can be had now: some are free, or the kernel may add
// surplus ones (nr_overcommit_hugepages). Reads /sys on every call: for start-up's notice only.
bool hugepages_available();

namespace detail {
// The test behind hugepages_available over any directory laid out like /sys/kernel/mm/hugepages:
// the entry "hugepages-<huge_bytes / 1,024>kB" has a free_hugepages or nr_overcommit_hugepages
// count above 0; false when huge_bytes is 0 or the entry or its counts cannot be read.
bool hugepages_available(const char* directory, std::uint64_t huge_bytes);

// The scan behind hugepage_bytes over any directory: entries named "hugepages-<N>kB" give N x 1,024
// bytes; the smallest above `base_page_bytes` wins; 0 when the directory cannot be opened or none
// matches.
std::uint64_t smallest_hugepage_bytes(const char* directory, std::uint64_t base_page_bytes);
}  // namespace detail

}  // namespace hugetlb

// Moves `block` (its first `used` bytes) into a locked huge-page mapping of `target` bytes and
// adds target - capacity to accounted_bytes; returns whether it did. Charges the growth
// (target - capacity when positive) after asking `allows` first.
bool maybe_freeze_block_to_huge(std::shared_ptr<char[]>& block, std::uint64_t used, std::uint64_t target,
                                std::uint64_t capacity, std::uint64_t& accounted_bytes);

}  // namespace skelda::core
