#pragma once

// RequestInput: the bytes a connection has received and not yet consumed.
//
// One buffer per connection: socket and TLS reads write into its spare room
// (write_area(), then commit()), ring records and tests append to it, and the
// request parser reads the frames where they lie, so the bytes of a complete
// request are never copied on their way to a command.
//
// Invariants:
//  (1) begin_ <= end_ <= capacity_; the live bytes are [begin_, end_);
//  (2) bytes that leave without having been consumed (dropped by truncate() or
//      clear(), or the old copy of bytes that moved) are wiped first: they may
//      hold a request that never ran, a password among them.
//
// Consumed bytes are left as they lie: they belong to requests that ran, and
// the dispatcher wipes the arguments of AUTH and HELLO in place before their
// frame is consumed. Wiping every consumed byte would cost a large write its
// length in stores again.
//
// consume() only moves the start, so the live bytes stay where they are until
// the next write_area() or append(), which may slide them to the front (when
// the consumed gap is at least as large as they are, so the moves cost at most
// the bytes consumed) or move them to larger storage (doubling). Views into
// the live bytes stay valid until then, or until clear().
//
// Memory: ordinary heap, not charged to the memory ceiling; an allocation
// failure throws std::bad_alloc and leaves the buffer as it was.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace skelda::core {

class RequestInput {
public:
    // Storage a buffer starts with, and the least spare room a read asks for.
    static constexpr std::size_t kMinimumRoom = 512;

    RequestInput() = default;
    ~RequestInput();
    RequestInput(const RequestInput&) = delete;
    RequestInput& operator=(const RequestInput&) = delete;
    // Moving hands the storage over; the source is left empty. The target's own
    // bytes are wiped before they are released.
    RequestInput(RequestInput&& other) noexcept;
    RequestInput& operator=(RequestInput&& other) noexcept;

    const char* data() const { return storage_.get() + begin_; }
    char* data() { return storage_.get() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }
    std::size_t capacity() const { return capacity_; }

    // Spare room after the live bytes, at least `min_room` bytes (compacting or
    // growing first); write into it, then commit() what was written.
    char* write_area(std::size_t min_room = kMinimumRoom);
    // The same, but storage grows to no more than `most` bytes where that holds the live bytes
    // and `min_room` (a connection whose input is bounded keeps its storage within the bound).
    char* write_area(std::size_t min_room, std::size_t most);
    std::size_t room() const { return capacity_ - end_; }
    // REQUIRES: n <= room().
    void commit(std::size_t n) { end_ += n; }

    void append(std::string_view bytes);
    RequestInput& operator+=(std::string_view bytes) {
        append(bytes);
        return *this;
    }

    // Drops the first n live bytes (n is clamped to size()); they are not wiped.
    void consume(std::size_t n);
    // Keeps the first n live bytes and wipes the rest.
    void truncate(std::size_t n);
    // Wipes every byte held; the storage is kept for the next request.
    void clear();
    // Gives the storage back when nothing is live and it is larger than `keep` bytes: a burst of
    // large requests does not leave an idle connection holding its peak.
    void release_if_idle(std::size_t keep);

    friend bool operator==(const RequestInput& input, std::string_view bytes) {
        return input.view() == bytes;
    }

private:
    void wipe_storage();
    // Makes room() >= min_room by sliding the live bytes to the front or moving
    // them to new storage.
    void make_room(std::size_t min_room, std::size_t most);

    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // modified by consume(), make_room(), clear()
    std::size_t end_ = 0;    // modified by commit(), append(), truncate(), clear()
};

}  // namespace skelda::core
