#include "command/framer/request_input.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace skelda::core {
namespace {

// The zeroing of released request bytes must survive optimisation.
void wipe(char* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}

}  // namespace

RequestInput::~RequestInput() { wipe_storage(); }

RequestInput::RequestInput(RequestInput&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(other.capacity_),
      begin_(other.begin_),
      end_(other.end_) {
    other.capacity_ = other.begin_ = other.end_ = 0;
}

RequestInput& RequestInput::operator=(RequestInput&& other) noexcept {
    if (this == &other) return *this;
    wipe_storage();
    storage_ = std::move(other.storage_);
    capacity_ = other.capacity_;
    begin_ = other.begin_;
    end_ = other.end_;
    other.capacity_ = other.begin_ = other.end_ = 0;
    return *this;
}

void RequestInput::wipe_storage() {
    if (storage_) wipe(storage_.get() + begin_, end_ - begin_);
}

char* RequestInput::write_area(std::size_t min_room) { return write_area(min_room, SIZE_MAX); }

char* RequestInput::write_area(std::size_t min_room, std::size_t most) {
    if (room() < min_room) make_room(min_room, most);
    return storage_.get() + end_;
}

void RequestInput::make_room(std::size_t min_room, std::size_t most) {
    const std::size_t live = size();
    char* base = storage_.get();
    // Sliding costs `live` bytes and is taken only when the gap before them is at
    // least as large: every byte moved stands for a byte consumed.
    if (begin_ != 0 && live + min_room <= capacity_ && begin_ >= live) {
        if (live != 0) std::memmove(base, base + begin_, live);
        // The old copy of the live bytes beyond the new end is released.
        const std::size_t moved_from = std::max(begin_, live);
        wipe(base + moved_from, end_ - moved_from);
        begin_ = 0;
        end_ = live;
        return;
    }
    std::size_t grown = std::max<std::size_t>({capacity_ * 2, live + min_room, kMinimumRoom});
    if (live + min_room <= most) grown = std::min(grown, most);
    std::unique_ptr<char[]> fresh(new char[grown]);
    if (live != 0) std::memcpy(fresh.get(), base + begin_, live);
    wipe_storage();
    storage_ = std::move(fresh);
    capacity_ = grown;
    begin_ = 0;
    end_ = live;
}

void RequestInput::append(std::string_view bytes) {
    if (bytes.empty()) return;
    char* area = write_area(bytes.size(), SIZE_MAX);
    std::memcpy(area, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void RequestInput::consume(std::size_t n) {
    n = std::min(n, size());
    begin_ += n;
    // Nothing live: the next read starts at the front again, for free.
    if (begin_ == end_) begin_ = end_ = 0;
}

void RequestInput::truncate(std::size_t n) {
    if (n >= size()) return;
    wipe(data() + n, size() - n);
    end_ = begin_ + n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void RequestInput::release_if_idle(std::size_t keep) {
    if (!empty() || capacity_ <= keep) return;
    storage_.reset();  // nothing live, and the secrets of what was consumed were wiped in place
    capacity_ = begin_ = end_ = 0;
}

void RequestInput::clear() {
    wipe_storage();
    begin_ = end_ = 0;
}

}  // namespace skelda::core
