#include "foundation/page_block_reserve.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/page_block.h"

namespace skelda::core::detail {
namespace {

struct SizeBucket {
    std::uint64_t len;
    std::vector<char*> blocks;
};

// Process-wide. Blocks are dropped on the request thread, but a lock keeps the reserve sound should
// any other thread drop one; it is only taken when a block is mapped, reused or dropped.
// A block on its way into the reserve: mapped whole, its first `ready` bytes faulted in.
struct Preparation {
    char* p = nullptr;
    std::uint64_t len = 0;
    std::uint64_t ready = 0;
};

// Mappings waiting to be given back, oldest first, in a ring of ranges.
struct Retired {
    struct Range {
        char* at;
        std::uint64_t bytes;
    };
    Range ranges[kRetiredMappingSlots];
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::atomic<std::uint64_t> bytes{0};  // read without the lock
};

struct Reserve {
    std::mutex lock;
    Retired retired;
    std::vector<SizeBucket> buckets;  // sorted by len; a size seen once keeps its (empty) bucket
    PageBlockReserveStats stats{0, 0, 0, 0, 0, kDefaultPageBlockReserveBytes, 0};
    std::atomic<bool> excess{false};  // idle_bytes > limit_bytes; read without the lock
    Preparation preparing;

    SizeBucket* find(std::uint64_t len) {
        auto it = std::lower_bound(buckets.begin(), buckets.end(), len,
                                   [](const SizeBucket& b, std::uint64_t n) { return b.len < n; });
        return it != buckets.end() && it->len == len ? &*it : nullptr;
    }

    void unmap(char* p, std::uint64_t len) {
        ::munmap(p, len);
        stats.unmap_calls += 1;
    }
    // Hands the mapping to the loop to give back in pieces, or unmaps it when that queue is full.
    void retire(char* p, std::uint64_t len) noexcept {
        const std::uint64_t held = retired.bytes.load(std::memory_order_relaxed);
        if (retired.count == kRetiredMappingSlots || len > kRetiredMappingMaxBytes - held) {
            unmap(p, len);
            return;
        }
        retired.ranges[(retired.first + retired.count) % kRetiredMappingSlots] = {p, len};
        retired.count += 1;
        retired.bytes.store(held + len, std::memory_order_relaxed);
    }
    void give_back(char* p, std::uint64_t len, bool paced) noexcept {
        if (paced) {
            retire(p, len);
        } else {
            unmap(p, len);
        }
    }

    // Largest blocks go first: fewest calls for the bytes given back. Paced: retired rather than
    // unmapped, for what a request or a loop turn frees.
    void trim_to(std::uint64_t keep, bool paced = false) {
        for (auto it = buckets.rbegin(); it != buckets.rend() && stats.idle_bytes > keep; ++it) {
            while (!it->blocks.empty() && stats.idle_bytes > keep) {
                give_back(it->blocks.back(), it->len, paced);
                it->blocks.pop_back();
                stats.idle_bytes -= it->len;
                stats.idle_blocks -= 1;
            }
        }
        note_excess();
    }
    void note_excess() { excess.store(stats.idle_bytes > stats.limit_bytes, std::memory_order_relaxed); }
    // What a request may keep before the loop releases the excess: twice the limit, saturated.
    std::uint64_t hard_bound() const {
        return stats.limit_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * stats.limit_bytes;
    }

    // Keeps a whole locked block of len bytes, or unmaps it when there is no room for it.
    void file(char* p, std::uint64_t len) noexcept {
        const std::uint64_t bound = hard_bound();
        if (len > bound) {
            retire(p, len);
            return;
        }
        // Room first, so that what is kept stays within the hard bound.
        if (stats.idle_bytes + len > bound) trim_to(bound - len, true);
        SizeBucket* bucket = find(len);
        try {
            if (bucket == nullptr) {
                auto it = std::lower_bound(buckets.begin(), buckets.end(), len,
                                           [](const SizeBucket& b, std::uint64_t n) { return b.len < n; });
                bucket = &*buckets.insert(it, SizeBucket{len, {}});
            }
            bucket->blocks.push_back(p);
        } catch (const std::bad_alloc&) {
            retire(p, len);  // no room to file it: give it back instead
            return;
        }
        stats.idle_bytes += len;
        stats.idle_blocks += 1;
        note_excess();
    }

    void drop_preparation() noexcept {
        if (preparing.p != nullptr) unmap(preparing.p, preparing.len);
        preparing = {};
    }
};

// Never destroyed: blocks may be dropped by static destructors after this file's statics are gone.
Reserve& reserve() {
    static Reserve* r = new Reserve;
    return *r;
}

}  // namespace

PageBlockReserveStats page_block_reserve_stats() noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.stats;
}

void set_page_block_reserve_limit(std::uint64_t bytes) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.stats.limit_bytes = bytes;
    r.trim_to(bytes);
    if (r.preparing.len > bytes) r.drop_preparation();
}

void trim_page_block_reserve(std::uint64_t keep_bytes) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.trim_to(keep_bytes);
    if (r.preparing.len > keep_bytes) r.drop_preparation();
}

char* take_reserved_page_block(std::uint64_t len) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    SizeBucket* bucket = r.find(len);
    if (bucket == nullptr || bucket->blocks.empty()) return nullptr;
    char* p = bucket->blocks.back();
    bucket->blocks.pop_back();
    r.stats.idle_bytes -= len;
    r.stats.idle_blocks -= 1;
    r.stats.reused += 1;
    r.note_excess();
    return p;
}

char* map_page_block(std::uint64_t len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::mlock(p, len);  // locking is best effort
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.stats.map_calls += 1;
    return static_cast<char*>(p);
}

void return_page_block(char* p, std::uint64_t len) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.file(p, len);
}

bool prepare_page_block(std::uint64_t len, std::uint64_t step_bytes, std::uint64_t count) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    auto kept = [&] {
        const SizeBucket* bucket = r.find(len);
        return bucket != nullptr && bucket->blocks.size() >= count;
    };
    if (kept()) return true;
    // A reserve that could not keep the blocks would unmap them again.
    if (len == 0 || count > r.stats.limit_bytes / len) return false;
    Preparation& prep = r.preparing;
    if (prep.p != nullptr && prep.len != len) r.drop_preparation();
    if (prep.p == nullptr) {
        // Mapped and locked whole, pages locked as they are faulted in below a step at a time (all
        // at once here when every mapping is locked), so that the block joins its neighbours in one
        // mapping of the process's as blocks mapped in one go do; locking after the faults would
        // keep every block a mapping of its own and soon reach the system's limit on their number.
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        r.stats.map_calls += 1;
        (void)::mlock2(p, len, MLOCK_ONFAULT);  // locking is best effort
        prep = {static_cast<char*>(p), len, 0};
    }
    const std::uint64_t page = page_bytes();
    const std::uint64_t n = std::min(len - prep.ready, (std::max(step_bytes, page) + page - 1) / page * page);
    char* start = prep.p + prep.ready;
    for (std::uint64_t off = 0; off < n; off += page) start[off] = 0;
    prep.ready += n;
    if (prep.ready < len) return false;
    char* p = prep.p;
    prep = {};
    r.file(p, len);
    r.stats.prepared += 1;
    return kept();
}

bool page_block_reserve_has_excess() noexcept { return reserve().excess.load(std::memory_order_relaxed); }

void release_page_block_reserve_excess() noexcept {
    Reserve& r = reserve();
    std::uint64_t released = 0;
    std::uint64_t limit = 0;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        const std::uint64_t before = r.stats.idle_bytes;
        limit = r.stats.limit_bytes;
        r.trim_to(limit, true);
        released = before - r.stats.idle_bytes;
    }
    // Giving back at least a whole reserve's worth at once means a large structure was just freed;
    // its indexes and vectors went to the C allocator, whose raised trim threshold would keep them.
    // A structure freed step by step (a drain) never gives back that much at once, but leaves the
    // same free top behind: it goes too once it passes kReleasableHeapTopBytes. Only after a release,
    // so the loop's other turns pay nothing.
    if (released == 0) return;
    if (released >= limit || ::mallinfo2().keepcost >= kReleasableHeapTopBytes) ::malloc_trim(0);
}

void retire_mapping(void* at, std::uint64_t bytes) noexcept {
    if (bytes == 0) return;
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.retire(static_cast<char*>(at), bytes);
}

std::uint64_t retired_mapping_bytes() noexcept {
    return reserve().retired.bytes.load(std::memory_order_relaxed);
}

bool release_retired_mappings(std::uint64_t max_bytes) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    Retired& q = r.retired;
    const std::uint64_t page = page_bytes();
    std::uint64_t budget = max_bytes < page ? page : max_bytes / page * page;
    std::uint64_t held = q.bytes.load(std::memory_order_relaxed);
    while (q.count != 0 && budget != 0) {
        Retired::Range& front = q.ranges[q.first];
        const std::uint64_t n = std::min(front.bytes, budget);
        r.unmap(front.at, n);
        front.at += n;
        front.bytes -= n;
        held -= n;
        budget -= n;
        if (front.bytes == 0) {
            q.first = (q.first + 1) % kRetiredMappingSlots;
            q.count -= 1;
        }
    }
    q.bytes.store(held, std::memory_order_relaxed);
    return q.count != 0;
}

void unmap_page_block(char* p, std::uint64_t len) noexcept {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    r.unmap(p, len);
}

}  // namespace skelda::core::detail
