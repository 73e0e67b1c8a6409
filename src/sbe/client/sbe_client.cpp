#include "sbe/client/sbe_client.h"

namespace skelda::core {

namespace detail {

std::string sbe_capacity_text(std::size_t frame, std::uint64_t capacity) {
    return "SbeClient: message (" + std::to_string(frame) +
           " bytes) exceeds this transport's message capacity (" + std::to_string(capacity) + " bytes)";
}

}  // namespace detail

std::optional<RingSbeTransport> RingSbeTransport::open(const std::string& path, Clock::time_point deadline,
                                                       std::string* refusal) {
    std::optional<ring::Mapping> mapping;
    std::string reason;
    for (;;) {
        mapping = ring::Mapping::open(path, &reason);
        if (mapping) break;
        if (!reason.empty()) {
            if (refusal != nullptr) *refusal = reason;
            return std::nullopt;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        detail::sbe_spin_pause();
    }
    // One read-modify-write: two clients attaching at once get different numbers, and each
    // waits for the acknowledgement of its own number, so at most one of them wins.
    const std::uint64_t claim =
        mapping->word(ring::layout::kAttachCountOffset).fetch_add(1, std::memory_order_acq_rel) + 1;
    for (;;) {
        if (mapping->word(ring::layout::kAttachAckOffset).load(std::memory_order_acquire) == claim) break;
        // A later claim supersedes ours: the upstream will acknowledge that one, not this.
        if (mapping->word(ring::layout::kAttachCountOffset).load(std::memory_order_acquire) != claim) {
            return std::nullopt;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        detail::sbe_spin_pause();
    }
    RingSbeTransport t;
    t.mapping = std::move(*mapping);
    // The positions are read only now, after the upstream reset them for this claim.
    t.requests = ring::make_request_producer(t.mapping);
    t.replies = ring::make_reply_consumer(t.mapping);
    return t;
}

}  // namespace skelda::core
