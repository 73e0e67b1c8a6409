#pragma once

// RespParser: the incremental request framer of one connection.
//
// It reads the connection's RequestInput in place (its own, or the one a
// session hands it), parses every complete frame the limits allow, queues the
// frames and hands them out, oldest first, as views into that input. Two
// request forms: an array of bulk strings ("*" form) and an inline line (any
// other first byte) split at spaces and tabs.
//
// Invariants:
//  (1) consumed_offset_ <= parse_offset_ <= input size;
//  (2) the fields of the queued frames are contiguous in fields_, ordered
//      like the frames, and lie inside [consumed_offset_, parse_offset_);
//  (3) a non-empty error_ implies that nothing follows the last queued frame:
//      no bytes past parse_offset_ and no unfinished frame's fields;
//  (4) fields_ past the last queued frame belong to the unfinished frame at
//      parse_offset_ and number exactly the elements it has completed;
//  (5) with limits().one_frame, at most one frame is queued.
//
// Offsets count from the first live byte of the input, and only the parser
// consumes a connection's input while it frames it (a session in the binary
// protocol consumes its input itself and never parses it). Frames and fields
// are offsets, never pointers, so the input may move while frames are queued.
// Views handed out by pop_into()/pop() stay valid until the next append() or
// write into the input, the next pop that finds the queue empty, the next
// compact_consumed_prefix(), or clear().
//
// Limits (RespLimits): elements of a "*" frame, bytes of a bulk string, bytes
// of an inline line (complete or not), and a "*"/"$" header line of at most 64
// bytes before its CR LF (longer, it is refused as too large whether or not
// the CR LF has arrived). A request array nests nothing: an element that is not
// a bulk string is refused. Argument slots are reserved as elements arrive,
// never from a declared count, so a client cannot make the parser allocate for
// data it has not sent. The limits before authentication are far smaller and
// frame one request at a time, so each request is judged with the limits of the
// moment it is taken (a login changes them for the requests after it).
//
// Bytes the parser drops unexecuted (an error, clear()) are wiped with a
// non-elidable zeroing first: they may hold a password (AUTH, HELLO). Bytes of
// popped frames are not; the dispatcher wipes the secret arguments in place.
//
// A protocol error is latched: the frames completed before it stay queued
// (their requests are still answered, then the error), every byte from the
// bad frame on is dropped and later input is ignored until clear(). The parser's memory is
// not charged to the memory ceiling; an allocation failure propagates as the
// allocator's exception and leaves the parser as it was before the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/framer/request_input.h"

namespace skelda::core {

// Protocol error texts (the body of the error reply the session sends).
inline constexpr std::string_view kRespErrorInvalidMultibulkLength =
    "ERR Protocol error: invalid multibulk length";
inline constexpr std::string_view kRespErrorMultibulkTooLarge =
    "ERR Protocol error: multibulk length is too large";
inline constexpr std::string_view kRespErrorExpectedBulkString = "ERR Protocol error: expected bulk string";
inline constexpr std::string_view kRespErrorInvalidBulkLength = "ERR Protocol error: invalid bulk length";
inline constexpr std::string_view kRespErrorBulkTooLarge = "ERR Protocol error: bulk length is too large";
inline constexpr std::string_view kRespErrorInvalidBulkTerminator =
    "ERR Protocol error: invalid bulk terminator";
inline constexpr std::string_view kRespErrorInlineTooLarge =
    "ERR Protocol error: inline command is too large";

// What one frame may hold. The pre-authentication limits bound what an
// anonymous peer can make the server buffer.
struct RespLimits {
    std::uint64_t max_elements = 1'048'576;
    std::uint64_t max_bulk_bytes = 134'217'728;
    std::uint64_t max_inline_bytes = 1'048'576;
    // Frame no further than one queued request: the next one is framed when the
    // queue is empty, under the limits of that moment.
    bool one_frame = false;
};

inline constexpr std::uint64_t kMaxPreAuthElements = 10;
inline constexpr std::uint64_t kMaxPreAuthBulkBytes = 16384;
inline constexpr RespLimits kRespStandardLimits{};
inline constexpr RespLimits kRespPreAuthLimits{kMaxPreAuthElements, kMaxPreAuthBulkBytes,
                                               kMaxPreAuthBulkBytes, true};

// Limits of a value scan: the replies a client reads (and a follower reads from its upstream)
// are as large and as deep as the server made them, so only what the buffer could still hold
// bounds them. Aggregates are measured with a counter, never recursion: any depth is safe.
inline constexpr RespLimits kRespReplyLimits{UINT64_MAX, UINT64_MAX, UINT64_MAX, false};

// End of the complete RESP2/RESP3 value starting at `offset` in `buffer` (simple lines, bulk
// and verbatim strings, blob errors, arrays, sets, pushes, maps, attributes; negative lengths
// and counts are nulls, except for maps and attributes). Nothing while the value is incomplete,
// and nothing when it is malformed or breaks `limits` (element count, bulk length, a header
// line of more than RespParser::kMaxHeaderLineLength bytes).
std::optional<std::uint64_t> resp_value_end(std::string_view buffer, std::uint64_t offset,
                                            const RespLimits& limits = kRespReplyLimits);

class RespParser {
public:
    static constexpr std::uint64_t kMaxMultibulkLength = kRespStandardLimits.max_elements;
    static constexpr std::uint64_t kMaxBulkLength = kRespStandardLimits.max_bulk_bytes;
    static constexpr std::uint64_t kMaxInlineLength = kRespStandardLimits.max_inline_bytes;
    // Longest "*"/"$" header line (type byte to CR): sign, 19 digits and far
    // more leading zeros than any client sends; bounds what a header that
    // never ends can make the parser buffer.
    static constexpr std::uint64_t kMaxHeaderLineLength = 64;

    struct FieldRange {
        std::uint64_t offset = 0;  // from the start of buffer_
        std::uint64_t length = 0;
    };

    struct QueuedFrame {
        std::uint64_t first_field = 0;  // index into fields_
        std::uint64_t field_count = 0;
        std::uint64_t end_offset = 0;  // just past the frame's last CR LF
    };

    struct StepResult {
        enum class Status : std::uint8_t { complete = 0, need_more = 1, error = 2 };
        Status status = Status::need_more;
        std::uint64_t next_offset = 0;  // meaningful for complete
        std::string_view error;         // meaningful for error (static text)
    };

    // Frames a buffer of its own, filled by append().
    RespParser() = default;
    // Frames `input` in place; the input must outlive the parser.
    explicit RespParser(RequestInput& input) : input_(&input) {}
    ~RespParser();
    RespParser(const RespParser&) = delete;
    RespParser& operator=(const RespParser&) = delete;
    // Moving hands the state over (and the buffer, when the parser owns it);
    // the source is left as a new parser. The target's own bytes are wiped
    // before they are released.
    RespParser(RespParser&& other) noexcept;
    RespParser& operator=(RespParser&& other) noexcept;

    // Copies `bytes` into the input and parses. Ignored when empty or when an
    // error is latched. The caller may wipe its bytes on return.
    void append(std::string_view bytes);
    // Parses the bytes written into the input since the last call, every
    // complete frame the limits allow. Nothing once an error is latched.
    void parse();

    void set_limits(const RespLimits& limits) { limits_ = limits; }
    const RespLimits& limits() const { return limits_; }
    const RequestInput& input() const { return *input_; }

    // Pops the oldest frame into `out` (cleared first, capacity kept). With no
    // frame queued it compacts the consumed prefix and parses first (under
    // one_frame the next frame waits for this), and returns false when still
    // none is complete.
    bool pop_into(std::vector<std::string_view>& out);
    std::optional<std::vector<std::string_view>> pop();

    bool has_queued_frames() const { return !frames_.empty(); }
    // A partial frame, or bytes not yet looked at, are buffered.
    bool has_unparsed_input() const { return parse_offset_ != input_->size(); }
    bool has_error() const { return !error_.empty(); }
    // Bytes still to arrive of the bulk argument the unfinished frame is waiting for (its payload
    // and CR LF), as far as the last parse saw; 0 when none is announced. Lets a reader take a
    // large argument in one read instead of chunk by chunk.
    std::uint64_t awaited_bulk_bytes() const {
        const std::uint64_t buffered = input_->size();
        return progress_.active && progress_.bulk_end > buffered ? progress_.bulk_end - buffered : 0;
    }
    const std::string& error() const { return error_; }

    // Back to a new parser (limits kept); every byte of the input is wiped.
    void clear();

    // Single-step entry points, exposed for tests. They append the frame's
    // ranges to `fields`; on need_more or error some ranges may already have
    // been appended and the caller drops them.
    StepResult parse_one(std::uint64_t offset, std::vector<FieldRange>& fields) const;
    StepResult parse_resp_array(std::uint64_t offset, std::vector<FieldRange>& fields) const;
    StepResult parse_inline(std::uint64_t offset, std::vector<FieldRange>& fields) const;

    // Drops the bytes of popped frames once no frame is queued.
    void compact_consumed_prefix();

    // Checks the invariants listed above; throws std::logic_error.
    void check_invariants() const;

private:
    // How far the unfinished frame at parse_offset_ got, so the next append
    // resumes it instead of reading it again from its first byte (a frame that
    // trickles in would otherwise cost time quadratic in its size). Its fields
    // so far stay in fields_ from first_field on.
    struct Progress {
        bool active = false;
        bool header_done = false;         // "*" form: count parsed
        std::uint64_t count = 0;          // declared elements
        std::uint64_t elements_done = 0;  // fields already appended
        std::uint64_t next = 0;           // "*": next element; inline: CR LF search start
        std::uint64_t first_field = 0;    // index in fields_ of the frame's first field
        std::uint64_t bulk_end = 0;       // "*": end of the announced bulk not yet complete, else 0
    };

    // The queued frames, oldest first: a vector read from a moving head, so queuing and popping a
    // frame is an index step. It empties back to the start whenever the last frame is popped, and
    // drops a long popped prefix if frames keep arriving before it empties.
    class FrameQueue {
    public:
        FrameQueue() = default;
        FrameQueue(FrameQueue&& other) noexcept
            : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
            other.items_.clear();
        }
        FrameQueue& operator=(FrameQueue&& other) noexcept {
            items_ = std::move(other.items_);
            head_ = std::exchange(other.head_, 0);
            other.items_.clear();
            return *this;
        }
        bool empty() const { return head_ == items_.size(); }
        std::size_t size() const { return items_.size() - head_; }
        const QueuedFrame& front() const { return items_[head_]; }
        const QueuedFrame& back() const { return items_.back(); }
        QueuedFrame& back() { return items_.back(); }
        const QueuedFrame* begin() const { return items_.data() + head_; }
        const QueuedFrame* end() const { return items_.data() + items_.size(); }
        void push_back(const QueuedFrame& frame) { items_.push_back(frame); }
        void pop_front() {
            if (++head_ == items_.size()) {
                clear();
            } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
                items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        void clear() {
            items_.clear();
            head_ = 0;
        }

    private:
        static constexpr std::size_t kCompactAfter = 256;
        std::vector<QueuedFrame> items_;
        std::size_t head_ = 0;
    };

    StepResult resume_array(std::uint64_t offset, Progress& progress, std::vector<FieldRange>& fields) const;
    StepResult resume_inline(std::uint64_t offset, Progress& progress, std::vector<FieldRange>& fields) const;
    void parse_available();
    void latch_error(std::string_view text);
    void reset_state();

    RequestInput own_input_;
    RequestInput* input_ = &own_input_;
    RespLimits limits_;
    FrameQueue frames_;
    std::vector<FieldRange> fields_;
    std::string error_;
    std::uint64_t parse_offset_ = 0;
    std::uint64_t consumed_offset_ = 0;
    Progress progress_;
};

}  // namespace skelda::core
