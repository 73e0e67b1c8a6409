/*
 * Carries records through a shared byte region with one writer and one reader per direction.
 * Positions are running byte counts, masked to find an index, and each side keeps a private copy
 * of its own. The writer fills in a record and then publishes its position with a release store;
 * the reader's acquire load of that position makes the record's bytes visible. The reader checks a
 * record's header before handing out a view, and the view lasts until pop returns the space.
 */
#include "server/ring/ring.h"
#include "server/ring/ring_bytes.h"

// The record streams of a ring: one producer and one consumer per region.

#include <atomic>
#include <cstring>
#include <thread>

namespace skelda::core::ring {

namespace {

using detail::load_plain;
using detail::store_plain;

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128. Every record starts on
// such a boundary, which front checks.
constexpr std::uint64_t round64(std::uint64_t n) { return (n + 63) & ~std::uint64_t{63}; }

std::uint64_t* word_ptr(const Mapping& m, std::uint64_t offset) {
    return reinterpret_cast<std::uint64_t*>(m.header + offset);
}

}  // namespace

// ---- Producer / Consumer ---------------------------------------------------------------------

void Producer::spin_pause() {
#if defined(__aarch64__)
    // The memory clobber also makes the compiler reload shared words after the pause.
    asm volatile("yield" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The payload limit keeps a footprint within half the region. Without mirroring, a record that
// misses the end also uses up the tail, which is shorter than the record, so both together still
// fit an empty ring: with 4096 bytes, at most 1984 of tail plus 2048 of record.
Producer::Producer(std::uint64_t* consumer_position, std::uint64_t* producer_position, unsigned char* data,
                   std::uint64_t capacity, bool mirrored)
    : StreamEnds(consumer_position, producer_position, data, capacity, mirrored),
      max_payload_(capacity / 2 - layout::kRecordHeaderBytes) {
    cached_consumer_ = std::atomic_ref<std::uint64_t>(*consumer_position_).load(std::memory_order_acquire);
    position_ = std::atomic_ref<std::uint64_t>(*producer_position_).load(std::memory_order_acquire);
}

void Producer::check_payload(std::uint64_t size) const {
    if (size > max_payload_) {
        throw std::length_error("ring record (" + std::to_string(size) +
                                " bytes) exceeds the ring's maximum record size (" +
                                std::to_string(max_payload_) + " bytes); enlarge the ring");
    }
}

// Returns false with nothing written when the ring lacks room. The size is not checked here, so
// the caller must keep to max_payload.
bool Producer::try_send_record(std::string_view payload) {
    const std::uint64_t need = round64(layout::kRecordHeaderBytes + payload.size());
    auto room = [&](std::uint64_t wanted) {
        // A stale consumer position can only understate the free space, so the shared word is read
        // just when the ring looks full. With capacity 4096, position 5056 and cached consumer
        // 1024, 64 bytes are free.
        if (cached_consumer_ + capacity_ - position_ >= wanted) return true;
        cached_consumer_ =
            std::atomic_ref<std::uint64_t>(*consumer_position_).load(std::memory_order_acquire);
        return cached_consumer_ + capacity_ - position_ >= wanted;
    };
    std::uint64_t index = position_ & mask_;
    if (!mirrored_) {
        const std::uint64_t tail = capacity_ - index;
        if (tail < need) {
            // Room for tail and record is checked together, before the marker is written, so a
            // refusal leaves the stream untouched. With capacity 4096, position 4032 and need 128,
            // the marker goes at 4032, the record at 0, and the position ends at 4224.
            if (!room(tail + need)) return false;
            store_plain<std::uint64_t>(data_ + index, layout::kWrapMarkerWord);
            position_ += tail;
            index = 0;
        } else if (!room(need)) {
            return false;
        }
    } else if (!room(need)) {
        return false;
    }
    // Written as 64 bits, so the upper half, which front reads as the kind, is zero.
    store_plain<std::uint64_t>(data_ + index, static_cast<std::uint64_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(data_ + index + layout::kRecordHeaderBytes, payload.data(), payload.size());
    position_ += need;
    // Publishes the wrap marker, if there is one, and the record in a single step.
    std::atomic_ref<std::uint64_t>(*producer_position_).store(position_, std::memory_order_release);
    return true;
}

Consumer::Consumer(std::uint64_t* consumer_position, std::uint64_t* producer_position, unsigned char* data,
                   std::uint64_t capacity, bool mirrored)
    : StreamEnds(consumer_position, producer_position, data, capacity, mirrored) {
    position_ = std::atomic_ref<std::uint64_t>(*consumer_position_).load(std::memory_order_acquire);
}

// Does not consume: until pop, another call finds the same record. Once a bad record is found, it
// returns nothing until discard_all.
std::optional<RecordView> Consumer::front() {
    front_bytes_ = 0;
    if (bad_record_) return std::nullopt;
    for (;;) {
        const std::uint64_t written =
            std::atomic_ref<std::uint64_t>(*producer_position_).load(std::memory_order_acquire);
        if (written == position_) return std::nullopt;
        const std::uint64_t available = written - position_;
        const std::uint64_t index = position_ & mask_;
        // A published extent larger than the region, or one that ends inside a record header,
        // cannot come from a well-behaved producer.
        if (available > capacity_ || available < layout::kRecordHeaderBytes || (position_ & 63) != 0) {
            bad_record_ = true;
            return std::nullopt;
        }
        // The other process could change this word at any time, so the checks and the returned
        // length must come from the same copy.
        const std::uint64_t word = load_plain<std::uint64_t>(data_ + index);  // read once
        const std::uint32_t length = static_cast<std::uint32_t>(word);
        const std::uint32_t kind = static_cast<std::uint32_t>(word >> 32);
        // A wrap marker has length 0 and frees the rest of the region at once. In a mirrored ring,
        // kind 1 fails the kind check below.
        if (kind == 1 && !mirrored_) {
            const std::uint64_t tail = capacity_ - index;
            if (length != 0 || tail > available) {
                bad_record_ = true;
                return std::nullopt;
            }
            position_ += tail;
            std::atomic_ref<std::uint64_t>(*consumer_position_).store(position_, std::memory_order_release);
            continue;
        }
        const std::uint64_t footprint = round64(layout::kRecordHeaderBytes + std::uint64_t{length});
        const bool fits_region = mirrored_ || footprint <= capacity_ - index;
        if (kind != 0 || length > max_payload() || footprint > available || !fits_region) {
            bad_record_ = true;
            return std::nullopt;
        }
        front_bytes_ = footprint;
        return RecordView{length, data_ + index + layout::kRecordHeaderBytes};
    }
}

// Uses the footprint that front worked out instead of rereading the shared header. Without a
// record from front, or when called twice, it does nothing.
void Consumer::pop() {
    if (front_bytes_ == 0) return;
    position_ += front_bytes_;
    front_bytes_ = 0;
    std::atomic_ref<std::uint64_t>(*consumer_position_).store(position_, std::memory_order_release);
}

void Consumer::discard_all() {
    // Exactly the published position: the stream is empty until the producer writes again, and a
    // misaligned position is reported once per new write instead of on every pass.
    position_ = std::atomic_ref<std::uint64_t>(*producer_position_).load(std::memory_order_acquire);
    std::atomic_ref<std::uint64_t>(*consumer_position_).store(position_, std::memory_order_release);
    front_bytes_ = 0;
    bad_record_ = false;
}

// In all four makers the read word is the consumer's position and the write word the producer's.
// Both have the same type, so the compiler would not catch a swap.
Producer make_request_producer(const Mapping& m) {
    return Producer(word_ptr(m, layout::kRequestReadOffset), word_ptr(m, layout::kRequestWriteOffset),
                    m.requests, m.request_bytes, m.mirrored);
}
Consumer make_reply_consumer(const Mapping& m) {
    return Consumer(word_ptr(m, layout::kReplyReadOffset), word_ptr(m, layout::kReplyWriteOffset), m.replies,
                    m.reply_bytes, m.mirrored);
}
Consumer make_request_consumer(const Mapping& m) {
    return Consumer(word_ptr(m, layout::kRequestReadOffset), word_ptr(m, layout::kRequestWriteOffset),
                    m.requests, m.request_bytes, m.mirrored);
}
Producer make_reply_producer(const Mapping& m) {
    return Producer(word_ptr(m, layout::kReplyReadOffset), word_ptr(m, layout::kReplyWriteOffset), m.replies,
                    m.reply_bytes, m.mirrored);
}

}  // namespace skelda::core::ring
