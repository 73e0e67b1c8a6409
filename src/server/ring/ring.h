#pragma once
// Shared-memory rings: a file mapped by the server and by one client process at a time.
//
// File layout: a header of H bytes (the file system's page size), then the request region of R
// bytes (client to server) and the reply region of Q bytes (server to client); R and Q are
// powers of two. Header words at fixed offsets (machine byte order):
//     0 magic "SRNG" (published last, release)   4 version 3
//     8 request_bytes  16 reply_bytes  24 request_offset  32 reply_offset
//    40 attach_count (client)  48 attach_ack (creator)  56 mirrored  60 creator_pid
//    64 request_read (server)  128 request_write (client)  192 reply_read (client)
//   256 reply_write (server)   -- each position alone on its own cache line.
//
// Each region carries one single-producer/single-consumer stream of records. A record starts at
// a multiple of 64: a 64-byte header (u32 length, u32 kind: 0 data, 1 wrap marker) and then the
// payload; it occupies 64 + length rounded up to 64 bytes. A mirrored region is mapped twice back
// to back, so a record may run past its end and never needs a wrap marker.
//
// Trust: the other process writes the shared words and the records. A Consumer reads each
// record's length once, checks it against the largest payload and the extent the producer
// published, and reports anything else as a bad record instead of reading it (bad_record()).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/byte_size.h"

namespace skelda::core::ring {

namespace layout {
inline constexpr std::uint64_t kMagicOffset = 0;
inline constexpr std::uint64_t kVersionOffset = 4;
inline constexpr std::uint64_t kRequestBytesOffset = 8;
inline constexpr std::uint64_t kReplyBytesOffset = 16;
inline constexpr std::uint64_t kRequestOffsetOffset = 24;
inline constexpr std::uint64_t kReplyOffsetOffset = 32;
inline constexpr std::uint64_t kAttachCountOffset = 40;
inline constexpr std::uint64_t kAttachAckOffset = 48;
inline constexpr std::uint64_t kMirroredOffset = 56;
inline constexpr std::uint64_t kCreatorPidOffset = 60;
inline constexpr std::uint64_t kRequestReadOffset = 64;
inline constexpr std::uint64_t kRequestWriteOffset = 128;
inline constexpr std::uint64_t kReplyReadOffset = 192;
inline constexpr std::uint64_t kReplyWriteOffset = 256;
inline constexpr std::uint32_t kVersion = 3;
inline constexpr char kMagic[4] = {'S', 'R', 'N', 'G'};
inline constexpr std::uint64_t kRecordHeaderBytes = 64;
inline constexpr std::uint64_t kWrapMarkerWord = std::uint64_t{1} << 32;
}  // namespace layout

// The system page size, read once per process.
std::uint64_t page_size();

// "4kb", "1M", "512" ...: digits and an optional unit b, k/kb, m/mb, g/gb in any case.
inline std::optional<std::uint64_t> parse_size(std::string_view text) { return parse_byte_size(text); }

// A mapped ring file. Move-only; destroying it unmaps and unlinks the paths it owns.
class Mapping {
public:
    Mapping() = default;
    ~Mapping();
    Mapping(Mapping&& other) noexcept { move_from(other); }
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Creates (mode 0600, never through a symbolic link) or reuses the file at `path` and writes
    // a fresh header. Refuses a file owned by another user (errno EPERM), one that is not a
    // regular file (EINVAL) and a ring whose creator is still running (EBUSY).
    static std::optional<Mapping> create(const std::string& path, std::uint64_t request_bytes,
                                         std::uint64_t reply_bytes, bool mirrored);
    // The same in a hugetlbfs mount, with a symbolic link at `path`; both are removed on destruction.
    static std::optional<Mapping> create_hugetlb(const std::string& path, std::uint64_t size, bool mirrored);
    // Attaches to a ring that another process created. The file is held to what create makes
    // (see detail::open_ring_file); a file refused on those grounds leaves its reason in
    // `*refusal`, which stays empty when the ring is only missing or not ready yet.
    static std::optional<Mapping> open(const std::string& path, std::string* refusal = nullptr);
    // Maps `length` bytes of the file at `offset` twice, back to back; null on failure.
    static unsigned char* map_mirror(int fd, std::uint64_t offset, std::uint64_t length,
                                     std::uint64_t alignment);

    // Takes over other's mappings and paths and leaves it empty. REQUIRES: *this is empty.
    void move_from(Mapping& other) noexcept;

    unsigned char* header = nullptr;
    unsigned char* requests = nullptr;
    unsigned char* replies = nullptr;
    std::uint64_t request_bytes = 0;
    std::uint64_t reply_bytes = 0;
    std::uint64_t header_bytes = 0;
    bool mirrored = false;
    std::string file_path;
    std::string link_path;

    std::atomic_ref<std::uint64_t> word(std::uint64_t offset) const {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header + offset));
    }
    std::uint32_t creator_pid() const;

private:
    void release() noexcept;
};

struct RecordView {
    std::uint32_t length = 0;
    unsigned char* payload = nullptr;
};

// What both ends of one stream see: the two shared positions and the data area.
class StreamEnds {
protected:
    StreamEnds() = default;
    StreamEnds(std::uint64_t* consumer_position, std::uint64_t* producer_position, unsigned char* data,
               std::uint64_t capacity, bool mirrored)
        : consumer_position_(consumer_position),
          producer_position_(producer_position),
          data_(data),
          capacity_(capacity),
          mask_(capacity - 1),
          mirrored_(mirrored) {}

    std::uint64_t* consumer_position_ = nullptr;
    std::uint64_t* producer_position_ = nullptr;
    unsigned char* data_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t mask_ = 0;
    bool mirrored_ = false;
};

// Writer end of one stream.
class Producer : private StreamEnds {
public:
    Producer() = default;
    Producer(std::uint64_t* consumer_position, std::uint64_t* producer_position, unsigned char* data,
             std::uint64_t capacity, bool mirrored);

    // One data record when there is room now; never waits. REQUIRES: payload <= max_payload().
    bool try_send_record(std::string_view payload);
    // Waits for room: spin hint, then wait_step(), which returns true when the caller's deadline
    // has passed (then false, nothing written). Throws std::length_error for a payload above
    // max_payload().
    template <typename WaitStep>
    bool send_record(std::string_view payload, WaitStep&& wait_step) {
        check_payload(payload.size());
        while (!try_send_record(payload)) {
            spin_pause();
            if (wait_step()) return false;
        }
        return true;
    }

    std::uint64_t max_payload() const { return max_payload_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t capacity() const { return capacity_; }
    static void spin_pause();

private:
    void check_payload(std::uint64_t size) const;

    std::uint64_t max_payload_ = 0;
    std::uint64_t cached_consumer_ = 0;
    std::uint64_t position_ = 0;
};

// Reader end of one stream.
class Consumer : private StreamEnds {
public:
    Consumer() = default;
    Consumer(std::uint64_t* consumer_position, std::uint64_t* producer_position, unsigned char* data,
             std::uint64_t capacity, bool mirrored);

    // The next data record, or nothing when the stream is empty or the next record is bad
    // (bad_record() then tells which). The view stays valid until pop().
    std::optional<RecordView> front();
    // Releases the record front() returned (its length as read by front(), never read again).
    void pop();
    // A record the producer wrote does not fit the rules: length above the largest payload,
    // beyond the published extent, an unknown kind, or a wrap marker where none can be.
    bool bad_record() const { return bad_record_; }
    // Drops everything published so far (after a bad record) and clears the bad flag.
    void discard_all();

    std::uint64_t position() const { return position_; }
    std::uint64_t max_payload() const { return capacity_ / 2 - layout::kRecordHeaderBytes; }

private:
    std::uint64_t position_ = 0;
    std::uint64_t front_bytes_ = 0;  // footprint of the record front() returned, 0 when none
    bool bad_record_ = false;
};

// The RESP array that carries a command as a request payload.
std::string encode_command(std::span<const std::string_view> arguments);
// End of the complete RESP2/RESP3 value starting at `offset`, nothing when incomplete or malformed.
std::optional<std::uint64_t> reply_end(std::string_view buffer, std::uint64_t offset);

// Ends built from the header words. `server` selects the creator's view.
Producer make_request_producer(const Mapping& m);  // client side
Consumer make_reply_consumer(const Mapping& m);    // client side
Consumer make_request_consumer(const Mapping& m);  // server side
Producer make_reply_producer(const Mapping& m);    // server side

// An attached client's ring.
class RingClient {
public:
    // Opens the ring at `path` (retrying until it exists), announces the attach and waits for the
    // creator's acknowledgement; nothing when the deadline passes first, or at once when the file
    // is refused (the reason in `*refusal`).
    static std::unique_ptr<RingClient> attach(const std::string& path, std::uint64_t timeout_ms,
                                              std::string* refusal = nullptr);

    // Sends one request, cut into records of at most max_payload bytes; false at the deadline.
    bool send(std::string_view request, std::uint64_t timeout_ms);
    // Next complete reply taken from the reply stream, nothing when none is complete yet.
    std::optional<std::string> try_reply();
    // Waits for the next complete reply until the deadline.
    std::optional<std::string> wait_reply(std::uint64_t timeout_ms);
    // The server still runs and the ring is still ours (same file, creator, attach number).
    bool still_attached() const;
    bool bad_reply_stream() const { return replies.bad_record(); }

    Mapping mapping;
    Producer requests;
    Consumer replies;
    std::string pending;

private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint32_t creator_pid_ = 0;
    std::uint64_t attach_number_ = 0;
};

namespace detail {
// Mount point of a hugetlbfs file system with this page size, empty when none.
std::string find_hugetlbfs_mount(std::uint64_t huge_page_bytes);

// Opens an existing ring file read-write for a client. Requests (credentials among them) pass
// through it, so it must be what create makes: a regular file, not reached through a symbolic
// link, owned by this user or root, with no access for group or others. The one link accepted is
// the one create_hugetlb leaves: owned by this user or root, naming a file in a hugetlbfs mount
// that passes the same checks. Returns the descriptor, or -1 with errno set; `refusal` then
// holds the reason when the file exists but is refused, and stays empty when it cannot be opened.
int open_ring_file(const std::string& path, std::string& refusal);
}  // namespace detail

}  // namespace skelda::core::ring
