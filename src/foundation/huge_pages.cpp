/*
 * Learns from directory names under /sys/kernel/mm/hugepages which huge page sizes the kernel
 * offers, and copies arena blocks into anonymous mappings of such pages. The cached scan result
 * decides both whether a target size fits and which page size mmap is asked for. The process-wide
 * switch is read on each move, so flipping it affects later blocks and leaves moved ones alone.
 */
#include "foundation/huge_pages.h"

#include <dirent.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/memory.h"
#include "foundation/page_block.h"

#ifndef MAP_HUGETLB
#define MAP_HUGETLB 0x40000
#endif
#ifndef MAP_HUGE_SHIFT
#define MAP_HUGE_SHIFT 26
#endif

namespace skelda::core {
namespace hugetlb {
namespace {

std::atomic<bool> arena_switch{false};

// Exact for powers of two, rounded down otherwise. A 2 MiB page (2,097,152 bytes) gives 21, which
// mmap reads from the flag bits starting at MAP_HUGE_SHIFT.
unsigned log2_exact(std::uint64_t v) {
    unsigned bits = 0;
    while (v > 1) {
        v >>= 1;
        ++bits;
    }
    return bits;
}

}  // namespace

bool arena_enabled() noexcept { return arena_switch.load(std::memory_order_relaxed); }

void set_arena_enabled(bool enabled) noexcept { arena_switch.store(enabled, std::memory_order_relaxed); }

namespace detail {

std::uint64_t smallest_hugepage_bytes(const char* directory, std::uint64_t base_page_bytes) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return 0;
    std::uint64_t best = 0;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned long long kib = 0;
        int consumed = -1;
        if (std::sscanf(entry->d_name, "hugepages-%llukB%n", &kib, &consumed) != 1) continue;
        // sscanf does not count %n in its result, so a name without "kB" after the number still
        // returns 1 and shows only by consumed staying -1. "hugepages-2048kB" sets it to 16, the
        // end of the name.
        if (consumed < 0 || entry->d_name[consumed] != '\0') continue;  // "kB" must close the name
        // A larger count would wrap when multiplied by 1,024.
        if (kib > (~std::uint64_t{0} >> 10)) continue;
        const std::uint64_t bytes = static_cast<std::uint64_t>(kib) * 1024;
        if (bytes > base_page_bytes && (best == 0 || bytes < best)) best = bytes;
    }
    ::closedir(dir);
    return best;
}

namespace {

// The first unsigned number in the file, or 0 when it cannot be read.
std::uint64_t read_count(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
    return n;
}

}  // namespace

bool hugepages_available(const char* directory, std::uint64_t huge_bytes) {
    if (huge_bytes == 0) return false;
    const std::string entry =
        std::string(directory) + "/hugepages-" + std::to_string(huge_bytes >> 10) + "kB/";
    return read_count(entry + "free_hugepages") != 0 || read_count(entry + "nr_overcommit_hugepages") != 0;
}

}  // namespace detail

std::uint64_t hugepage_bytes() {
    // A result of 0 is cached too, so a failed scan is not repeated.
    static const std::uint64_t bytes =
        detail::smallest_hugepage_bytes("/sys/kernel/mm/hugepages", page_bytes());
    return bytes;
}

bool hugepages_available() {
    return detail::hugepages_available("/sys/kernel/mm/hugepages", hugepage_bytes());
}

}  // namespace hugetlb

bool maybe_freeze_block_to_huge(std::shared_ptr<char[]>& block, std::uint64_t used, std::uint64_t target,
                                std::uint64_t capacity, std::uint64_t& accounted_bytes) {
    const std::uint64_t extra = target > capacity ? target - capacity : 0;
    if (!core::detail::active_budget_allows(extra)) return false;
    if (!hugetlb::arena_enabled()) return false;
    const std::uint64_t huge = hugetlb::hugepage_bytes();
    // A huge-page mapping can only be unmapped in whole huge pages, so the length must be a
    // multiple.
    if (huge == 0 || target == 0 || target % huge != 0) return false;

    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB |
                      static_cast<int>(hugetlb::log2_exact(huge) << MAP_HUGE_SHIFT);
    void* p = ::mmap(nullptr, target, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return false;  // no huge pages to be had: keep the block as it is
    (void)::mlock(p, target);
    // Owned from here on, so a failed charge below unmaps it.
    std::shared_ptr<char[]> frozen(static_cast<char*>(p), PageBlockDeleter{target, true});
    if (used > 0 && block) std::memcpy(frozen.get(), block.get(), used);
    // This may throw, so it comes before accounted_bytes and block change.
    core::detail::charge_active_budget(extra);
    // When target is below capacity the unsigned difference wraps, and adding it lowers the total
    // by capacity - target.
    accounted_bytes += target - capacity;
    block = std::move(frozen);
    return true;
}

}  // namespace skelda::core
