/*
 * Keeps the per-connection state of transactions: queued requests packed back to back in a fixed
 * memory mapping, and a table from watched keys to the states watching them. Requests enter
 * through append and are read back with decode, starting at offset 0 and continuing until the
 * offset reaches used(). Writes reported through modified or modified_all set the dirty flag of
 * the watching states, and remove clears it along with the registrations. The table holds plain
 * pointers, so a state must be removed before it is destroyed or moved.
 */
#include "command/transaction.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "command/resp_writer.h"

namespace skelda::core::detail {
namespace {

// Two 32-bit fields: the record's total length and its argument count.
constexpr std::uint64_t kRecordHeaderBytes = 8;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

std::size_t system_page_size() noexcept {
    // sysconf returns -1 on failure, which must not reach the unsigned cast; 4096 is used then.
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

void wipe(void* data, std::size_t size) noexcept {
    // A buffer without a mapping passes null and 0 here, through clear().
    if (data != nullptr && size != 0) {
        ::explicit_bzero(data, size);
    }
}

// Copies the bytes because records are not aligned: a three-byte argument leaves the next length
// field at an odd address, where a direct 32-bit read would be undefined.
std::uint32_t load_u32(const unsigned char* at) noexcept {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store_u32(unsigned char* at, std::uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

}  // namespace

TransactionBuffer::TransactionBuffer(std::size_t capacity) {
    // Refused here because the write to capacity - 1 below would wrap around for 0.
    if (capacity == 0) {
        throw std::bad_alloc();
    }
    void* mapping =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<unsigned char*>(mapping);
    capacity_ = capacity;
    // MAP_POPULATE may be ignored; touching every page makes queueing fault-free either way.
    const std::size_t page = system_page_size();
    // The volatile writes cannot be optimised away. For 10000 bytes and 4096-byte pages they hit
    // offsets 0, 4096 and 8192, and the line after the loop writes offset 9999.
    for (std::size_t at = 0; at < capacity; at += page) {
        static_cast<volatile unsigned char*>(data_)[at] = 0;
    }
    static_cast<volatile unsigned char*>(data_)[capacity - 1] = 0;
    // Locking is best effort: an unlocked buffer is slower to fault back in, not wrong.
    (void)::mlock(data_, capacity_);
}

TransactionBuffer::~TransactionBuffer() { release(); }

// The source is left like a default-constructed buffer: it refuses records, and its destructor
// finds nothing to unmap.
TransactionBuffer::TransactionBuffer(TransactionBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      count_(std::exchange(other.count_, 0)) {}

TransactionBuffer& TransactionBuffer::operator=(TransactionBuffer&& other) noexcept {
    // Without this test, self-assignment would wipe and unmap the very buffer it should keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void TransactionBuffer::release() noexcept {
    if (data_ == nullptr) {
        return;
    }
    // Must come before munmap, after which the address is no longer valid. Wiping used_ bytes is
    // enough, because clear() wipes before it lowers that count.
    wipe(data_, used_);
    (void)::munlock(data_, capacity_);
    (void)::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = used_ = count_ = 0;
}

// Measures the whole record before writing, so a refusal leaves the buffer untouched. GET k takes
// 8 + (4 + 3) + (4 + 1) = 20 bytes.
bool TransactionBuffer::append(std::span<const std::string_view> request) {
    if (data_ == nullptr || request.size() > kMaxU32) {
        return false;
    }
    std::uint64_t length = kRecordHeaderBytes;
    for (std::string_view argument : request) {
        // Each step stays far below 2^64, so testing after every addition cannot miss a wrap.
        length += 4 + static_cast<std::uint64_t>(argument.size());
        if (length > kMaxU32) {
            return false;
        }
    }
    // Written as a subtraction, which cannot wrap because used_ never exceeds capacity_.
    if (length > capacity_ - used_) {
        return false;
    }
    unsigned char* at = data_ + used_;
    store_u32(at, static_cast<std::uint32_t>(length));
    store_u32(at + 4, static_cast<std::uint32_t>(request.size()));
    at += kRecordHeaderBytes;
    for (std::string_view argument : request) {
        store_u32(at, static_cast<std::uint32_t>(argument.size()));
        at += 4;
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes. Its zero length field is still recorded.
        if (!argument.empty()) {
            std::memcpy(at, argument.data(), argument.size());
            at += argument.size();
        }
    }
    // The counters move last, once the record is complete.
    used_ += length;
    ++count_;
    return true;
}

// False also marks the normal end, so a caller must compare the offset with used() to tell the end
// from a malformed record. The views point into the mapping and die with clear(), release or an
// assignment over this buffer.
bool TransactionBuffer::decode(std::uint64_t& offset, std::vector<std::string_view>& arguments) const {
    arguments.clear();
    if (data_ == nullptr || offset >= used_ || used_ - offset < kRecordHeaderBytes) {
        return false;
    }
    const unsigned char* record = data_ + offset;
    const std::uint64_t length = load_u32(record);
    const std::uint64_t argument_count = load_u32(record + 4);
    if (length < kRecordHeaderBytes || length > used_ - offset) {
        return false;
    }
    std::uint64_t at = kRecordHeaderBytes;
    for (std::uint64_t i = 0; i < argument_count; ++i) {
        // length - at cannot wrap: at starts no higher than length, and both tests in this loop
        // keep it so.
        if (length - at < 4) {
            arguments.clear();
            return false;
        }
        const std::uint64_t argument_length = load_u32(record + at);
        at += 4;
        if (argument_length > length - at) {
            arguments.clear();
            return false;
        }
        arguments.emplace_back(reinterpret_cast<const char*>(record + at),
                               static_cast<std::size_t>(argument_length));
        at += argument_length;
    }
    // The arguments must fill the record exactly; a length of 21 over 20 bytes of content is
    // rejected.
    if (at != length) {
        arguments.clear();
        return false;
    }
    offset += length;
    return true;
}

void TransactionBuffer::clear() noexcept {
    // Needs the old used_, so it runs before the reset.
    wipe(data_, used_);
    used_ = 0;
    count_ = 0;
}

void TransactionBuffer::check_invariants() const {
    if (used_ > capacity_) {
        throw std::logic_error("transaction buffer: used bytes exceed capacity");
    }
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
    std::vector<std::string_view> arguments;
    while (offset < used_) {
        // An accepted record is at least 8 bytes long, so the offset grows on each pass and the
        // walk ends.
        if (!decode(offset, arguments)) {
            throw std::logic_error("transaction buffer: malformed record");
        }
        ++records;
    }
    if (records != count_) {
        throw std::logic_error("transaction buffer: record count mismatch");
    }
}

void WatchRegistry::watch(TransactionState& state, std::span<const std::string_view> keys) {
    // Set before the first insertion because remove() skips the table for an unregistered state,
    // and the catch block depends on that scan.
    state.registered = true;
    try {
        for (std::string_view key : keys) {
            WatcherSet& watchers = *table_.try_emplace(key).first;
            bool present = false;
            // Naming a key twice, in one call or across calls, must not add a second pointer:
            // remove() takes out one per key.
            for (TransactionState* watcher : watchers) {
                if (watcher == &state) {
                    present = true;
                    break;
                }
            }
            if (!present) {
                // A key inserted just now has no watchers yet; remove() below drops it again
                // when this push fails.
                watchers.push_back(&state);
            }
        }
    } catch (...) {
        // Also drops watches from earlier successful calls, as remove() works on the whole state.
        remove(state);
        throw;
    }
}

void WatchRegistry::modified(std::string_view key) noexcept {
    // Avoids hashing the key when nothing is watched.
    if (table_.empty()) {
        return;
    }
    if (WatcherSet* watchers = table_.find(key)) {
        for (TransactionState* watcher : *watchers) {
            watcher->dirty = true;
        }
    }
}

void WatchRegistry::modified_all() noexcept {
    for (auto& [key, watchers] : table_) {
        for (TransactionState* watcher : watchers) {
            watcher->dirty = true;
        }
    }
}

// A state keeps no list of its keys, so the whole table is scanned; the cost grows with all
// watched keys, not just its own.
void WatchRegistry::remove(TransactionState& state) noexcept {
    if (state.registered) {
        // Erasing the entry under the iterator moves no other entry, so each is seen once.
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            WatcherSet& watchers = it->second;
            for (std::size_t w = 0; w < watchers.size(); ++w) {
                if (watchers[w] == &state) {
                    // Order within a set carries no meaning, so the last pointer fills the gap and
                    // nothing is shifted.
                    watchers[w] = watchers.back();
                    watchers.pop_back();
                    break;
                }
            }
            if (watchers.empty()) {
                table_.erase_at(static_cast<std::int64_t>(it.index()));
            }
        }
        // Called once, after the loop, when the iterator is no longer in use.
        table_.after_erase();
        if (table_.empty()) {
            // Give both arrays back, so an idle server holds no watch memory.
            table_.reset();
        }
    }
    // Outside the branch, so an unregistered state is reset as well.
    state.dirty = false;
    state.registered = false;
}

bool WatchRegistry::is_watching(const TransactionState& state, std::string_view key) const {
    const WatcherSet* watchers = table_.find(key);
    if (watchers == nullptr) {
        return false;
    }
    for (const TransactionState* watcher : *watchers) {
        if (watcher == &state) {
            return true;
        }
    }
    return false;
}

void WatchRegistry::check_invariants() const {
    table_.check_invariants();
    for (const auto& [key, watchers] : table_) {
        if (watchers.empty()) {
            throw std::logic_error("watch registry: key without watchers");
        }
        for (std::size_t a = 0; a < watchers.size(); ++a) {
            if (!watchers[a]->registered) {
                throw std::logic_error("watch registry: watcher not registered");
            }
            // Starting at a + 1 compares each pair once and never an entry with itself.
            for (std::size_t b = a + 1; b < watchers.size(); ++b) {
                if (watchers[a] == watchers[b]) {
                    throw std::logic_error("watch registry: duplicate watcher");
                }
            }
        }
    }
}

}  // namespace skelda::core::detail

namespace skelda::core {

void append_transaction_limit_error(std::string& out, std::uint64_t capacity) {
    std::string text = "ERR transaction exceeds the configured ";
    text += std::to_string(capacity);
    text += "-byte buffer limit";
    resp::append_error(out, text);
}

void append_transaction_buffer_abort(std::string& out, std::uint64_t capacity) {
    std::string text(transaction_text::kExecAbortLimitPrefix);
    text += std::to_string(capacity);
    text.append(transaction_text::kExecAbortLimitSuffix);
    resp::append_error(out, text);
}

}  // namespace skelda::core
