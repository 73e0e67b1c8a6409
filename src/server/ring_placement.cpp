/*
 * Steers new allocations to one NUMA node and checks where ring memory ended up, through raw
 * system calls. The policy belongs to the calling thread and outlasts the ring setup, so a bind
 * has to be followed by a restore. The check only asks the kernel where pages lie and moves none.
 */
#include "server/ring_placement.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace skelda::core::detail {

namespace {
// The kernel's memory-policy modes (no libnuma dependency).
constexpr int kMpolDefault = 0;
constexpr int kMpolPreferred = 1;
constexpr int kMpolBind = 2;
constexpr unsigned long kMaxNodes = 64;

long set_mempolicy(int mode, const unsigned long* mask, unsigned long max_node) {
    return ::syscall(SYS_set_mempolicy, mode, mask, max_node);
}

// Query mode of move_pages: no target nodes, the node of each page comes back in `status`.
bool query_pages(const unsigned char* start, std::uint64_t bytes, int node) {
    const std::uint64_t page = ring::page_size();
    std::vector<void*> pages;
    std::vector<int> status;
    for (std::uint64_t off = 0; off < bytes;) {
        pages.clear();
        // The offset carries over between batches: 768 pages are queried as 512, then 256.
        for (; off < bytes && pages.size() < 512; off += page)
            pages.push_back(const_cast<unsigned char*>(start + off));
        // Prefilled with -1, and the kernel reports a page that is not present as a negative
        // errno, so neither matches a valid node.
        status.assign(pages.size(), -1);
        if (::syscall(SYS_move_pages, 0, pages.size(), pages.data(), nullptr, status.data(), 0) != 0)
            return false;
        for (const int s : status) {
            if (s != node) return false;
        }
    }
    return true;
}

}  // namespace

bool bind_memory_to_node(int node) {
    if (node < 0 || node >= static_cast<int>(kMaxNodes)) return false;
    const unsigned long mask = 1ul << node;
    // The kernel uses one bit fewer than max_node says, so 65 covers all 64 bits of the mask.
    return set_mempolicy(kMpolBind, &mask, kMaxNodes + 1) == 0;
}

void restore_memory_policy(int node, bool prefer) {
    if (prefer && node >= 0 && node < static_cast<int>(kMaxNodes)) {
        const unsigned long mask = 1ul << node;
        (void)set_mempolicy(kMpolPreferred, &mask, kMaxNodes + 1);
    } else {
        (void)set_mempolicy(kMpolDefault, nullptr, 0);
    }
}

bool ring_pages_on_node(const ring::Mapping& m, int node) {
    const std::uint64_t spans = m.mirrored ? 2 : 1;
    return query_pages(m.header, m.header_bytes, node) &&
           query_pages(m.requests, spans * m.request_bytes, node) &&
           query_pages(m.replies, spans * m.reply_bytes, node);
}

}  // namespace skelda::core::detail
