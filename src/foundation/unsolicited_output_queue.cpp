/*
 * Keeps variable-length records in one mapped byte region, reusing the front once the oldest
 * records are gone. push() decides on a place before it writes a byte, and if the record must
 * start over at offset 0 it books the unused end bytes as used. Readers go through skip_gaps()
 * first, so head_ rests on a record header whenever something is queued. Since used_ counts
 * records and gaps alike, it tells an empty queue from a full one when head_ equals tail_.
 */
#include "foundation/unsolicited_output_queue.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace skelda::core::detail {

UnsolicitedOutputQueue::UnsolicitedOutputQueue(std::uint64_t capacity) { map(capacity); }

// The members change only after mmap has succeeded. A second call would overwrite the address that
// the destructor needs for munmap.
void UnsolicitedOutputQueue::map(std::uint64_t capacity) {
    if (capacity == 0) throw std::bad_alloc();
    void* p =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(p);
    capacity_ = capacity;
    // Touch the last byte so the whole region is faulted in even where populate is ignored.
    data_[capacity - 1] = 0;
    (void)::mlock(data_, capacity);
}

UnsolicitedOutputQueue::~UnsolicitedOutputQueue() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

// Copies bytes because payloads of any length leave headers unaligned. The caller makes sure that
// four bytes remain at offset.
std::uint32_t UnsolicitedOutputQueue::load_u32(std::uint64_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, data_ + offset, sizeof v);
    return v;
}

bool UnsolicitedOutputQueue::push(std::uint64_t sequence, std::string_view payload) {
    const std::uint64_t length = payload.size();
    // A length equal to the marker would read back as a gap.
    if (length >= kWrapMarker) return false;
    const std::uint64_t need = length + kRecordHeaderBytes;
    // A full queue also has tail_ equal to head_; it is refused here, so the branches below never
    // take it for free space.
    if (capacity_ < need || capacity_ - used_ < need) return false;

    std::uint64_t at;
    if (used_ == 0) {
        head_ = 0;
        tail_ = 0;
        at = 0;
    } else if (tail_ >= head_) {
        const std::uint64_t gap = capacity_ - tail_;
        if (need <= gap) {
            at = tail_;
        } else {
            // The gap is paid for along with the record, which must end at or before head_. With
            // capacity 64, head_ 28, tail_ 56 and used_ 28, a payload of 8 needs 20 bytes plus a
            // gap of 8: used_ becomes 56 and tail_ 20.
            if (capacity_ - used_ < need + gap || head_ < need) return false;
            if (gap > 3) {
                const std::uint32_t marker = kWrapMarker;
                std::memcpy(data_ + tail_, &marker, sizeof marker);
            }
            used_ += gap;
            tail_ = 0;
            at = 0;
        }
    } else {
        if (head_ - tail_ < need) return false;
        at = tail_;
    }

    const std::uint32_t length32 = static_cast<std::uint32_t>(length);
    std::memcpy(data_ + at, &length32, sizeof length32);
    std::memcpy(data_ + at + 4, &sequence, sizeof sequence);
    if (length != 0) std::memcpy(data_ + at + kRecordHeaderBytes, payload.data(), length);
    tail_ = at + need;
    if (tail_ == capacity_) tail_ = 0;
    used_ += need;
    payload_bytes_ += length;
    return true;
}

// Stops after one gap, as push() always places a record at offset 0 behind it.
void UnsolicitedOutputQueue::skip_gaps() {
    while (used_ != 0) {
        const std::uint64_t rest = capacity_ - head_;
        if (rest >= 4 && load_u32(head_) != kWrapMarker) return;
        used_ -= rest;
        head_ = 0;
    }
}

void UnsolicitedOutputQueue::normalize_head() { skip_gaps(); }

std::optional<UnsolicitedOutputQueue::Record> UnsolicitedOutputQueue::front() {
    skip_gaps();
    if (used_ == 0) return std::nullopt;
    const std::uint32_t length = load_u32(head_);
    Record record;
    std::memcpy(&record.sequence, data_ + head_ + 4, sizeof record.sequence);
    record.payload =
        std::string_view(reinterpret_cast<const char*>(data_ + head_ + kRecordHeaderBytes), length);
    return record;
}

void UnsolicitedOutputQueue::pop_front(std::uint64_t length) {
    head_ += length + kRecordHeaderBytes;
    if (head_ == capacity_) head_ = 0;
    used_ -= length + kRecordHeaderBytes;
    payload_bytes_ -= length;
    // Restarting at 0 gives the next record the whole region in one piece.
    if (used_ == 0) {
        head_ = 0;
        tail_ = 0;
    }
}

void UnsolicitedOutputQueue::pop() {
    skip_gaps();
    if (used_ == 0) return;
    pop_front(load_u32(head_));
}

void UnsolicitedOutputQueue::clear() {
    head_ = 0;
    tail_ = 0;
    used_ = 0;
    payload_bytes_ = 0;
}

void UnsolicitedOutputQueue::keep_front_only() {
    skip_gaps();
    if (used_ == 0) return;
    const std::uint32_t length = load_u32(head_);
    // Counting from the front record alone also drops later gaps; the discarded bytes stay in
    // place, unreachable.
    used_ = length + kRecordHeaderBytes;
    payload_bytes_ = length;
    tail_ = head_ + used_;
    if (tail_ == capacity_) tail_ = 0;
}

void UnsolicitedOutputQueue::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("unsolicited queue: " + what); };
    if (used_ > capacity_) fail("used above capacity");
    if (!mapped()) {
        // used_ needs no test here: capacity_ 0 and the check above force it to 0.
        if (capacity_ != 0 || head_ != 0 || tail_ != 0 || payload_bytes_ != 0) fail("state without a region");
        return;
    }
    if (head_ >= capacity_ || tail_ >= capacity_) fail("offset at or past capacity");
    std::uint64_t offset = head_;
    std::uint64_t walked = 0;
    std::uint64_t payload = 0;
    while (walked < used_) {
        const std::uint64_t rest = capacity_ - offset;
        if (rest < 4 || load_u32(offset) == kWrapMarker) {
            walked += rest;
            offset = 0;
            continue;
        }
        const std::uint64_t length = load_u32(offset);
        const std::uint64_t size = length + kRecordHeaderBytes;
        if (size > rest) fail("record crosses the end of the region");
        walked += size;
        payload += length;
        offset += size;
        if (offset == capacity_) offset = 0;
    }
    // A record or gap reaching beyond the counted bytes makes walked overshoot used_.
    if (walked != used_) fail("records and gaps do not add up to used");
    if (used_ != 0 && offset != tail_) fail("walk does not end at tail");
    if (payload != payload_bytes_) fail("payload byte count is wrong");
}

}  // namespace skelda::core::detail
