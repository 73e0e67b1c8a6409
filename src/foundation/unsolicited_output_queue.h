#pragma once
// Fixed-capacity byte ring for output a connection did not ask for in its current request:
// Pub/Sub messages, replication batches of a firehose subscriber, a follower's catch-up bytes.
//
// Record layout (no padding, a record starts where the previous one ended):
//   [u32 payload length L][u64 sequence, unaligned][L payload bytes]     = 12 + L bytes
// When a record does not fit before the end of the region, the bytes from tail to the end become
// a wrap gap counted in used_; a gap of 4 or more bytes starts with the u32 kWrapMarker, a gap of
// 1 to 3 bytes carries no marker (a reader treats fewer than 4 remaining bytes as a gap).
//
// Invariants:
//   (1) used_ <= capacity_; head_ < capacity_ and tail_ < capacity_ (an offset reaching the
//       capacity is set to 0).
//   (2) used_ == 0 means empty; the next push then restarts at offset 0.
//   (3) payload_bytes_ is the sum of the payload lengths of the queued records.
//   (4) Walking from head_ over records and gaps reaches tail_ after exactly used_ bytes.
//
// Memory and failure: the region is a private anonymous mapping populated and locked up front;
// nothing is allocated after it is made. A mapping failure (also for capacity 0) throws
// std::bad_alloc. A queue made without a capacity has no region (capacity 0) and refuses every
// push until map() gives it one: a connection that has not logged in holds none. A push that
// does not fit returns false and leaves the queue unchanged; the producer decides what that means.
// Single-threaded; never shared between processes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace skelda::core::detail {

class UnsolicitedOutputQueue {
public:
    static constexpr std::uint32_t kWrapMarker = 0xFFFFFFFFu;
    static constexpr std::uint64_t kRecordHeaderBytes = 12;

    struct Record {
        std::uint64_t sequence = 0;
        std::string_view payload;  // valid until the record is removed or the queue cleared
    };

    explicit UnsolicitedOutputQueue(std::uint64_t capacity);
    // No region yet: empty, capacity 0, every push refused.
    UnsolicitedOutputQueue() noexcept = default;
    ~UnsolicitedOutputQueue();
    UnsolicitedOutputQueue(const UnsolicitedOutputQueue&) = delete;
    UnsolicitedOutputQueue& operator=(const UnsolicitedOutputQueue&) = delete;

    // Appends one record, or nothing (false) when it does not fit now.
    bool push(std::uint64_t sequence, std::string_view payload);
    // Skips wrap gaps at the head.
    void normalize_head();
    // Oldest record; skips gaps first, so it may move head_ even though it removes nothing.
    std::optional<Record> front();
    // Removes the oldest record of payload length `length`. REQUIRES: head normalised (front()
    // was called) and `length` is the length front() reported.
    void pop_front(std::uint64_t length);
    // Skips gaps and removes the oldest record, if any.
    void pop();
    // Calls f(Record) for the queued records from the oldest on while f returns true.
    template <class F>
    void visit(F&& f) const {
        std::uint64_t offset = head_;
        std::uint64_t walked = 0;
        while (walked < used_) {
            const std::uint64_t rest = capacity_ - offset;
            if (rest < 4 || load_u32(offset) == kWrapMarker) {
                walked += rest;
                offset = 0;
                continue;
            }
            Record record;
            const std::uint32_t length = load_u32(offset);
            std::memcpy(&record.sequence, data_ + offset + 4, sizeof record.sequence);
            record.payload =
                std::string_view(reinterpret_cast<const char*>(data_ + offset + kRecordHeaderBytes), length);
            if (!f(record)) return;
            walked += length + kRecordHeaderBytes;
            offset += length + kRecordHeaderBytes;
            if (offset == capacity_) offset = 0;
        }
    }
    void clear();
    // Gives a queue made without a capacity its region. REQUIRES: !mapped(). Throws
    // std::bad_alloc (the queue stays without one) when it cannot be mapped.
    void map(std::uint64_t capacity);
    bool mapped() const { return data_ != nullptr; }
    // Drops every record but the oldest (kept where it is, so a writer's place in it stays valid).
    void keep_front_only();

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t used() const { return used_; }
    std::uint64_t payload_bytes() const { return payload_bytes_; }
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }
    bool empty() const { return used_ == 0; }

    // Throws std::logic_error when an invariant of the header comment does not hold.
    void check_invariants() const;

private:
    std::uint32_t load_u32(std::uint64_t offset) const;
    void skip_gaps();

    unsigned char* data_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t payload_bytes_ = 0;
};

}  // namespace skelda::core::detail
