#pragma once
// The client side of the SBE wire: how this server (and the tests and benchmarks) talk to
// another server as an SBE client, over a socket (SocketSbeTransport) or as the attached client
// of the other server's shared-memory ring (RingSbeTransport).
//
// After open the preamble "SKELDAS!" has gone out; then every request is one frame and every
// incoming byte is cut into frames. Nothing blocks in the kernel: waits spin with the processor's
// spin-wait hint against steady-clock deadlines, and while a send cannot progress the client
// keeps reading, so neither side can stall the other with full buffers.
//
// Invariants: 0 <= input_offset <= input.size(); input holds received bytes not yet cut into
// frames from input_offset on; pending holds published messages that arrived while an exchange
// waited for its acknowledgements, oldest first. request_buffer bytes 0-3 take the frame length,
// the header starts at byte 4.
//
// Failure behaviour: any exception leaves the client unusable and its owner destroys it; a frame
// that fails to decode is already consumed. Connection failures of open are empty results.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <poll.h>
#include <type_traits>
#include <vector>

#include "sbe/client/pubsub_message.h"
#include "sbe/client/sbe_message_writer.h"
#include "sbe/client/sbe_socket_transport.h"
#include "server/ring/ring.h"

namespace skelda::core {

namespace sbe_client_text {
inline constexpr const char* kFramingOverflow = "SbeClient: SBE message exceeds uint32 framing";
inline constexpr const char* kEnqueueFailed =
    "SbeClient: timed out or transport failed while enqueueing a message";
inline constexpr const char* kReplyTimeout = "SbeClient: timed out waiting for a reply";
inline constexpr const char* kUnexpectedReply = "SbeClient: unexpected reply type";
inline constexpr const char* kUnexpectedSynchronous =
    "SbeClient: unexpected synchronous reply while reading Pub/Sub";
inline constexpr const char* kTooManyPending =
    "SbeClient: too many published messages while waiting for a reply";
// The upstream broke the ring's record format: its reply stream cannot be read further.
inline constexpr const char* kBadReplyRecord = "SbeClient: malformed reply record in the ring";
inline constexpr std::string_view kPreamble = "SKELDAS!";
}  // namespace sbe_client_text

// The attached client's end of another server's ring.
//
// Invariants: mapping is attached and this client's claim was acknowledged at open; requests
// writes the request region, replies reads the reply region. Nothing is written to the header on
// destruction: the upstream notices a new client only at its next attach.
struct RingSbeTransport {
    using Clock = std::chrono::steady_clock;

    // Attaches (retrying until the file exists), claims the ring with one fetch_add of the attach
    // counter and waits for the upstream to acknowledge exactly this claim. Empty when the
    // deadline passes first, or when a later client claimed the ring before the acknowledgement;
    // empty at once when the file is refused (ring::Mapping::open), the reason in `*refusal`.
    static std::optional<RingSbeTransport> open(const std::string& path, Clock::time_point deadline,
                                                std::string* refusal = nullptr);

    bool replies_empty() const {
        return mapping.word(ring::layout::kReplyWriteOffset).load(std::memory_order_acquire) ==
               replies.position();
    }

    ring::Mapping mapping;
    ring::Producer requests;
    ring::Consumer replies;
    std::size_t capacity = 0;
};

namespace detail {
inline void sbe_spin_pause() { ring::Producer::spin_pause(); }
std::string sbe_capacity_text(std::size_t frame, std::uint64_t capacity);
}  // namespace detail

template <typename Transport>
class BasicSbeClient {
    static constexpr bool kSocket = std::is_same_v<Transport, SocketSbeTransport>;
    static constexpr bool kRing = std::is_same_v<Transport, RingSbeTransport>;
    static_assert(kSocket || kRing);
    using Clock = std::chrono::steady_clock;

public:
    // Socket: connects within timeout_seconds; capacity 0 means 65,536. A failure to send the
    // preamble throws std::runtime_error.
    static std::optional<BasicSbeClient> open(const SbeSocketEndpoint& endpoint,
                                              std::uint64_t timeout_seconds, std::size_t capacity,
                                              std::string* error = nullptr) requires kSocket {
        auto transport = SocketSbeTransport::open(endpoint, timeout_seconds * 1000, capacity, error);
        if (!transport) return std::nullopt;
        const std::size_t size = transport->capacity;
        BasicSbeClient client(std::move(*transport), size, size);
        client.send_socket_preamble();
        return client;
    }
    // Ring: attaches and is acknowledged within timeout_seconds, else empty (a refused file's
    // reason in `*error`). A ring whose largest record cannot hold the preamble throws
    // std::length_error.
    static std::optional<BasicSbeClient> open(const std::string& ring_path, std::uint64_t timeout_seconds,
                                              std::size_t capacity, std::string* error = nullptr) requires kRing {
        auto transport =
            RingSbeTransport::open(ring_path, Clock::now() + std::chrono::seconds(timeout_seconds), error);
        if (!transport) return std::nullopt;
        transport->capacity = capacity;
        const std::size_t request_size = std::max<std::size_t>(transport->mapping.request_bytes, capacity);
        const std::size_t input_size = std::max<std::size_t>(transport->mapping.reply_bytes, capacity);
        BasicSbeClient client(std::move(*transport), request_size, input_size);
        client.write_ring_preamble();
        return client;
    }

    // The largest frame send_message accepts.
    std::uint64_t message_capacity() const {
        if constexpr (kSocket) {
            return UINT32_MAX;
        } else {
            return transport.requests.max_payload();
        }
    }

    // Hands one complete frame (u32 length included) to the transport within timeout_ms.
    void send_message(std::string_view frame, std::uint64_t timeout_ms) {
        if (frame.size() > message_capacity()) {
            throw std::length_error(detail::sbe_capacity_text(frame.size(), message_capacity()));
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if constexpr (kSocket) {
            std::size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n =
                    ::send(transport.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    throw std::runtime_error(SocketSbeTransport::socket_error("send"));
                }
                drain_socket();
                if (Clock::now() >= deadline) throw std::runtime_error(sbe_client_text::kEnqueueFailed);
                pollfd p{transport.fd, POLLOUT, 0};
                (void)::poll(&p, 1, 0);
                detail::sbe_spin_pause();
            }
        } else {
            std::exception_ptr kept;
            const bool sent = transport.requests.send_record(frame, [&] {
                // Reading replies while the request region is full keeps the upstream moving.
                if (!drain_ready_records(kept)) return true;
                return Clock::now() >= deadline;
            });
            if (kept) std::rethrow_exception(kept);
            if (!sent) throw std::runtime_error(sbe_client_text::kEnqueueFailed);
        }
    }

    // Sends the request encoded in request_buffer (body_length bytes after its header) and waits
    // for `expected` acknowledgements, each within timeout_ms of silence. Published messages
    // that arrive meanwhile go to `pending`.
    //
    // An upstream that keeps publishing but never acknowledges would otherwise hold the caller
    // and grow `pending` without end: the whole exchange is bounded by kExchangeTimeouts times
    // timeout_ms (the time-out text) and `pending` by pending_limit messages and
    // pending_byte_limit bytes of names and payloads (kTooManyPending).
    std::vector<PubSubMessage> finish_pubsub(std::size_t body_length, std::size_t expected,
                                             std::uint64_t timeout_ms) {
        const auto exchange_deadline =
            Clock::now() + std::chrono::milliseconds(timeout_ms) * kExchangeTimeouts;
        if (body_length > UINT32_MAX - 8) throw std::length_error(sbe_client_text::kFramingOverflow);
        if (body_length + 12 > request_buffer.size())
            throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        sbe::store_le<std::uint32_t>(request_buffer.data(), static_cast<std::uint32_t>(body_length + 8));
        send_message(std::string_view(reinterpret_cast<const char*>(request_buffer.data()), body_length + 12),
                     timeout_ms);
        std::vector<PubSubMessage> acks;
        if (expected == 0) return acks;
        acks.reserve(expected);
        while (acks.size() < expected) {
            wait_for_frame(timeout_ms);
            check_header();
            const std::uint16_t id = sbe::message_template(message);
            if (id == 3) throw_error_reply();
            if (id != 12) throw std::runtime_error(sbe_client_text::kUnexpectedReply);
            PubSubMessage m = decode_pubsub();
            if (m.is_message()) {
                pending_bytes_ += m.pattern.size() + m.channel.size() + m.payload.size();
                if (pending.size() >= pending_limit || pending_bytes_ > pending_byte_limit) {
                    throw std::runtime_error(sbe_client_text::kTooManyPending);
                }
                pending.push_back(std::move(m));
                if (Clock::now() >= exchange_deadline)
                    throw std::runtime_error(sbe_client_text::kReplyTimeout);
            } else {
                acks.push_back(std::move(m));
            }
        }
        return acks;
    }

    // The next published message or acknowledgement available without waiting.
    //
    // The transport is read only until one frame is complete: a caller taking one frame per
    // pass from an upstream that publishes faster would otherwise pull everything into `input`
    // and grow it without bound, where unread bytes left in the socket or the ring hold the
    // upstream back instead.
    std::optional<PubSubMessage> poll_pubsub() {
        if (!pending.empty()) {
            PubSubMessage m = std::move(pending.front());
            pending.pop_front();
            pending_bytes_ -=
                std::min(pending_bytes_, m.pattern.size() + m.channel.size() + m.payload.size());
            return m;
        }
        if (!take_frame()) {
            fill_until_frame();
            if (!take_frame()) return std::nullopt;
        }
        check_header();
        if (sbe::message_template(message) != 12)
            throw std::runtime_error(sbe_client_text::kUnexpectedSynchronous);
        return decode_pubsub();
    }

    // `message` read as a PushReply.
    PubSubMessage decode_pubsub() const {
        check_header();
        const std::size_t block = sbe::load_le<std::uint16_t>(message.data());
        // The fixed fields are read at their offsets whatever the block length says.
        if (message.size() < 8 + block || message.size() < 13)
            throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        PubSubMessage m;
        m.kind = static_cast<std::uint8_t>(message[8]);
        m.count = sbe::load_le<std::uint32_t>(message.data() + 9);
        std::size_t position = 8 + block;
        m.pattern = sbe::read_var_data(message, position);
        m.channel = sbe::read_var_data(message, position);
        m.payload = sbe::read_var_data(message, position);
        return m;
    }

    // Moves every ready reply record into input; false with the failure stored when that failed.
    bool drain_ready_records(std::exception_ptr& failure) requires kRing {
        try {
            compact_input();
            for (;;) {
                const auto record = transport.replies.front();
                if (!record) {
                    if (transport.replies.bad_record())
                        throw std::runtime_error(sbe_client_text::kBadReplyRecord);
                    return true;
                }
                input.append(reinterpret_cast<const char*>(record->payload), record->length);
                transport.replies.pop();
            }
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    }

    // ---- Request and reply, for callers that are not Pub/Sub listeners (tests, benchmarks) ----

    // The next frame of any template, waiting up to timeout_ms of silence; its message (header
    // and body, without the length) stays valid until the next call.
    std::string_view next_frame(std::uint64_t timeout_ms) {
        wait_for_frame(timeout_ms);
        return message;
    }
    // The next frame if one is complete now.
    std::optional<std::string_view> try_next_frame() {
        if (!take_frame()) {
            fill_until_frame();
            if (!take_frame()) return std::nullopt;
        }
        return std::string_view(message);
    }

    BasicSbeClient(BasicSbeClient&&) noexcept = default;
    BasicSbeClient& operator=(BasicSbeClient&&) noexcept = default;
    BasicSbeClient(const BasicSbeClient&) = delete;
    BasicSbeClient& operator=(const BasicSbeClient&) = delete;
    // Members go in reverse order: pending, message, input, request_buffer, then the transport.
    ~BasicSbeClient() = default;

    Transport transport;
    std::vector<unsigned char> request_buffer;
    std::string input;
    std::size_t input_offset = 0;
    std::string message;
    std::deque<PubSubMessage> pending;
    std::size_t pending_limit = 65536;
    std::size_t pending_byte_limit = std::size_t{64} << 20;
    static constexpr std::uint64_t kExchangeTimeouts = 4;

private:
    std::size_t pending_bytes_ = 0;

    BasicSbeClient(Transport&& t, std::size_t request_size, std::size_t input_size)
        : transport(std::move(t)), request_buffer(request_size, 0) {
        input.reserve(input_size);
    }

    void send_socket_preamble() {
        const std::string_view preamble = sbe_client_text::kPreamble;
        std::size_t sent = 0;
        while (sent < preamble.size()) {
            const ssize_t n =
                ::send(transport.fd, preamble.data() + sent, preamble.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{transport.fd, POLLOUT, 0};
                (void)::poll(&p, 1, 0);
                detail::sbe_spin_pause();
            } else {
                throw std::runtime_error(SocketSbeTransport::socket_error("send"));
            }
        }
    }

    void write_ring_preamble() {
        // send_record refuses a ring whose largest record is below the preamble's 8 bytes with
        // the ring's own text; a fresh claim leaves the region empty, so no deadline is needed.
        (void)transport.requests.send_record(sbe_client_text::kPreamble, [] { return false; });
    }

    void compact_input() {
        if (input_offset == input.size()) {
            input.clear();
            input_offset = 0;
        } else if (input_offset >= input.size() / 2) {
            input.erase(0, input_offset);
            input_offset = 0;
        }
    }

    void drain_socket() {
        compact_input();
        while (auto bytes = transport.peek()) {
            input.append(bytes->data(), bytes->size());
            transport.read_offset = transport.buffer.size();
        }
    }

    bool frame_complete() const {
        const std::size_t available = input.size() - input_offset;
        return available >= 4 && available - 4 >= sbe::load_le<std::uint32_t>(input.data() + input_offset);
    }

    // Appends what the transport has ready until input holds a complete frame or nothing more
    // is there; at most one socket read or ring record past the frame's end.
    void fill_until_frame() {
        compact_input();
        while (!frame_complete()) {
            const auto bytes = fetch_once();
            if (!bytes) return;
            input.append(bytes->data(), bytes->size());
            release_fetched();
        }
    }

    bool take_frame() {
        const std::size_t available = input.size() - input_offset;
        if (available < 4) return false;
        const std::uint32_t length = sbe::load_le<std::uint32_t>(input.data() + input_offset);
        if (available - 4 < length) return false;
        message.assign(input, input_offset + 4, length);
        input_offset += 4 + std::size_t{length};
        if (input_offset == input.size()) {
            input.clear();
            input_offset = 0;
        }
        return true;
    }

    // One fetch from the transport: socket one peek, ring one record (wrap markers skipped).
    std::optional<std::string_view> fetch_once() {
        if constexpr (kSocket) {
            return transport.peek();
        } else {
            const auto record = transport.replies.front();
            if (!record) {
                if (transport.replies.bad_record())
                    throw std::runtime_error(sbe_client_text::kBadReplyRecord);
                return std::nullopt;
            }
            return std::string_view(reinterpret_cast<const char*>(record->payload), record->length);
        }
    }
    void release_fetched() {
        if constexpr (kSocket) {
            transport.read_offset = transport.buffer.size();
        } else {
            transport.replies.pop();
        }
    }

    void wait_for_frame(std::uint64_t timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (std::uint64_t iteration = 1;; ++iteration) {
            if (take_frame()) return;
            if (const auto bytes = fetch_once()) {
                if (!input.empty()) {
                    compact_input();
                    input.append(bytes->data(), bytes->size());
                    release_fetched();
                } else {
                    // A fetch that starts with a whole frame goes straight to `message`.
                    if (bytes->size() >= 4) {
                        const std::uint32_t length = sbe::load_le<std::uint32_t>(bytes->data());
                        if (bytes->size() - 4 >= length) {
                            message.assign(bytes->data() + 4, length);
                            input.assign(bytes->data() + 4 + length, bytes->size() - 4 - length);
                            input_offset = 0;
                            release_fetched();
                            return;
                        }
                    }
                    input.assign(bytes->data(), bytes->size());
                    input_offset = 0;
                    release_fetched();
                }
            }
            if (iteration % 64 == 0 && Clock::now() >= deadline) {
                throw std::runtime_error(sbe_client_text::kReplyTimeout);
            }
            if constexpr (kSocket) {
                detail::sbe_spin_pause();
            } else {
                if (transport.replies_empty()) detail::sbe_spin_pause();
            }
        }
    }

    void check_header() const {
        if (message.size() < 8) throw std::runtime_error(skelda_sbe::codec_text::kFlyweightTooShort);
    }

    [[noreturn]] void throw_error_reply() const {
        const std::size_t block = sbe::load_le<std::uint16_t>(message.data());
        if (message.size() < 8 + block) throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        std::size_t position = 8 + block;
        const std::string_view code = sbe::read_var_data(message, position);
        const std::string_view text = sbe::read_var_data(message, position);
        std::string what(code);
        what += ' ';
        what += text;
        throw std::runtime_error(what);
    }
};

using SocketSbeClient = BasicSbeClient<SocketSbeTransport>;
using RingSbeClient = BasicSbeClient<RingSbeTransport>;

}  // namespace skelda::core
