#pragma once
// MULTI/EXEC transactions with optimistic WATCH.
//
// TransactionBuffer: the queued commands of one connection as compact records in one private,
// anonymous, pre-faulted and locked mapping of fixed capacity, so queueing never allocates.
//   Record: u32 record length (header included), u32 argument count n (name included), then n
//   times {u32 length L, L bytes}. Native byte order; never stored or sent.
//   Invariants: used <= capacity; the `count` records tile [0, used) exactly; a record's length
//   and argument count fit in 32 bits. Bytes in [0, used) may hold secrets (AUTH arguments), so
//   clear() and the destructor wipe them with a zeroing the compiler may not remove.
//   Failure: construction throws std::bad_alloc (capacity 0 or a failed mapping); append refuses
//   a record that does not fit and writes nothing; nothing here charges the memory budget.
//
// WatchRegistry: watched key name -> the transaction states watching it (a SwissTable keyed by
// the key bytes). It holds pointers only;
// a connection removes its state before the state goes away.
//   Invariants: a key is present exactly while its watcher set is non-empty; every state found in
//   a set has `registered` set; no state appears twice in one set.
//   Failure: watch() that runs out of memory removes the state from the whole registry and
//   rethrows, so a connection never keeps half of its watches.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/swiss_table.h"

namespace skelda::core::detail {

class TransactionBuffer {
public:
    explicit TransactionBuffer(std::size_t capacity);
    // No mapping yet: capacity 0, every record refused (a connection that has not logged in).
    TransactionBuffer() noexcept = default;
    ~TransactionBuffer();
    TransactionBuffer(const TransactionBuffer&) = delete;
    TransactionBuffer& operator=(const TransactionBuffer&) = delete;
    TransactionBuffer(TransactionBuffer&& other) noexcept;
    TransactionBuffer& operator=(TransactionBuffer&& other) noexcept;

    // Writes the whole request (name first) as one record; false, with nothing written, when it
    // does not fit in the free space or its sizes do not fit in 32 bits.
    bool append(std::span<const std::string_view> request);
    // Decodes the record at `offset` into views into the buffer and advances `offset`; false,
    // with `offset` unchanged, on any malformed record.
    bool decode(std::uint64_t& offset, std::vector<std::string_view>& arguments) const;
    // Wipes the used bytes and empties the buffer; the mapping stays.
    void clear() noexcept;

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t used() const noexcept { return used_; }
    std::uint64_t count() const noexcept { return count_; }
    const unsigned char* data() const noexcept { return data_; }

    // Checks the invariants listed above; throws std::logic_error on a violation.
    void check_invariants() const;

private:
    void release() noexcept;

    unsigned char* data_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t count_ = 0;
};

struct TransactionState {
    explicit TransactionState(std::size_t buffer_capacity) : buffer(buffer_capacity) {}
    // Without a buffer until one is moved in.
    TransactionState() = default;

    TransactionBuffer buffer;
    bool in_multi = false;
    bool dirty = false;       // a watched key changed since it was watched
    bool registered = false;  // the state has entries in the watch registry
    // 0 none, 1 a command was refused while queueing, 2 the buffer overflowed.
    std::uint8_t abort_reason = 0;
};

inline constexpr std::uint8_t kAbortNone = 0;
inline constexpr std::uint8_t kAbortRefusedCommand = 1;
inline constexpr std::uint8_t kAbortBufferOverflow = 2;

class WatchRegistry {
public:
    WatchRegistry() = default;
    WatchRegistry(const WatchRegistry&) = delete;
    WatchRegistry& operator=(const WatchRegistry&) = delete;

    // Sets `registered`, then adds the state to the set of every key. On an exception the state
    // is removed from the whole registry and the exception rethrown.
    void watch(TransactionState& state, std::span<const std::string_view> keys);
    // Marks every state watching the key dirty. Costs nothing while no key is watched.
    void modified(std::string_view key) noexcept;
    // Marks every registered watcher dirty.
    void modified_all() noexcept;
    // Drops the state from every key (and keys left without watchers), then clears its `dirty`
    // and `registered`; releases the table's memory once no key is watched.
    void remove(TransactionState& state) noexcept;

    std::size_t watched_key_count() const noexcept { return table_.size(); }
    bool is_watching(const TransactionState& state, std::string_view key) const;

    // Checks the invariants listed above; throws std::logic_error on a violation.
    void check_invariants() const;

private:
    // A watcher set is tiny in practice (the connections watching one key), so a vector with a
    // linear membership test serves where a hashed set would cost more.
    using WatcherSet = std::vector<TransactionState*>;

    SwissTable<std::string, WatcherSet, StringTableHash, StringTableEqual> table_;
};

}  // namespace skelda::core::detail

namespace skelda::core {

// Replies of the transaction protocol, which the connection layer runs.
namespace transaction_text {
inline constexpr std::string_view kQueued = "QUEUED";
inline constexpr std::string_view kMultiNested = "ERR MULTI calls can not be nested";
inline constexpr std::string_view kWatchInsideMulti = "ERR WATCH inside MULTI is not allowed";
inline constexpr std::string_view kWatchRegisterFailed = "ERR unable to register watched keys";
inline constexpr std::string_view kDiscardWithoutMulti = "ERR DISCARD without MULTI";
inline constexpr std::string_view kExecWithoutMulti = "ERR EXEC without MULTI";
inline constexpr std::string_view kExecAbortPreviousErrors =
    "EXECABORT Transaction discarded because of previous errors.";
// Followed by the capacity in decimal and kExecAbortLimitSuffix.
inline constexpr std::string_view kExecAbortLimitPrefix = "EXECABORT Transaction discarded because its ";
inline constexpr std::string_view kExecAbortLimitSuffix = "-byte buffer limit was exceeded.";
inline constexpr std::string_view kCorruptBuffer = "ERR corrupt transaction buffer";
}  // namespace transaction_text

// Appends "EXECABORT Transaction discarded because its <capacity>-byte buffer limit was
// exceeded." as an error line.
void append_transaction_buffer_abort(std::string& out, std::uint64_t capacity);

// Appends "ERR transaction exceeds the configured <capacity>-byte buffer limit" as an error line.
void append_transaction_limit_error(std::string& out, std::uint64_t capacity);

}  // namespace skelda::core
