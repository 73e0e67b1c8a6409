/*
 * Encodes commands as RESP arrays, attaches a client to a ring some server created, and cuts whole
 * replies out of the reply stream. attach comes first: it claims the ring, waits for the creator's
 * acknowledgement and only then builds the stream ends that send and the reply calls use. Requests
 * and replies may both span several records, so record borders carry no meaning. All waiting is
 * done by spinning against a steady-clock deadline.
 */
#include "server/ring/ring.h"

// The RESP side of a ring: request encoding, reply framing and the client that attaches to a
// server's ring.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "command/framer/resp_parser.h"

namespace skelda::core::ring {

// ---- RESP helpers ----------------------------------------------------------------------------

std::string encode_command(std::span<const std::string_view> arguments) {
    // Lengths are byte counts, so an argument may itself contain CR LF or zero bytes. GET with key
    // k becomes *2, $3, GET, $1, k, each ended by CR LF.
    std::string out;
    out.reserve(16 * arguments.size());
    out += '*';
    out += std::to_string(arguments.size());
    out += "\r\n";
    for (std::string_view a : arguments) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out.append(a.data(), a.size());
        out += "\r\n";
    }
    return out;
}

std::optional<std::uint64_t> reply_end(std::string_view buffer, std::uint64_t offset) {
    return resp_value_end(buffer, offset);
}

// ---- RingClient ------------------------------------------------------------------------------

namespace {
using Clock = std::chrono::steady_clock;
Clock::time_point deadline_after(std::uint64_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }
}  // namespace

std::unique_ptr<RingClient> RingClient::attach(const std::string& path, std::uint64_t timeout_ms,
                                               std::string* refusal) {
    const auto deadline = deadline_after(timeout_ms);
    std::optional<Mapping> m;
    std::string reason;
    for (;;) {
        m = Mapping::open(path, &reason);
        if (m) break;
        // A non-empty reason ends the attempt at once; an empty one means try again until the
        // deadline, which also covers the wait for the acknowledgement below.
        if (!reason.empty()) {
            if (refusal != nullptr) *refusal = reason;
            return nullptr;
        }
        if (Clock::now() >= deadline) return nullptr;
        Producer::spin_pause();
    }
    auto client = std::make_unique<RingClient>();
    client->mapping = std::move(*m);
    client->path_ = path;
    // Remembered so still_attached can notice that the path now names a different file.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        client->device_ = st.st_dev;
        client->inode_ = st.st_ino;
    }
    client->creator_pid_ = client->mapping.creator_pid();
    // One read-modify-write, so two clients attaching at once never hold the same number.
    const std::uint64_t attach =
        client->mapping.word(layout::kAttachCountOffset).fetch_add(1, std::memory_order_acq_rel) + 1;
    while (client->mapping.word(layout::kAttachAckOffset).load(std::memory_order_acquire) != attach) {
        if (Clock::now() >= deadline) return nullptr;
        // A later claim supersedes this one; the creator will not acknowledge ours.
        if (client->mapping.word(layout::kAttachCountOffset).load(std::memory_order_acquire) != attach)
            return nullptr;
        Producer::spin_pause();
    }
    client->attach_number_ = attach;
    // Built after the acknowledgement because the creator moves the stream positions before giving
    // it, and both ends copy those positions when constructed.
    client->requests = make_request_producer(client->mapping);
    client->replies = make_reply_consumer(client->mapping);
    return client;
}

// Splits a request larger than one record; the do-while still sends one empty record for an empty
// request. After a timeout, pieces already sent stay in the ring.
bool RingClient::send(std::string_view request, std::uint64_t timeout_ms) {
    const auto deadline = deadline_after(timeout_ms);
    const std::uint64_t max = requests.max_payload();
    do {
        const std::string_view piece = request.substr(0, max);
        if (!requests.send_record(piece, [&] { return Clock::now() >= deadline; })) return false;
        request.remove_prefix(piece.size());
    } while (!request.empty());
    return true;
}

// Bytes beyond the first whole reply stay in pending, so two replies in one record come back from
// two calls.
std::optional<std::string> RingClient::try_reply() {
    for (;;) {
        if (const auto end = reply_end(pending, 0)) {
            std::string reply = pending.substr(0, *end);
            pending.erase(0, *end);
            return reply;
        }
        const auto record = replies.front();
        if (!record) return std::nullopt;
        // Copied before pop, which hands the space back to the producer.
        pending.append(reinterpret_cast<const char*>(record->payload), record->length);
        replies.pop();
    }
}

std::optional<std::string> RingClient::wait_reply(std::uint64_t timeout_ms) {
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (auto reply = try_reply()) return reply;
        // A bad record stays bad, so spinning on until the deadline would gain nothing.
        if (replies.bad_record() || Clock::now() >= deadline) return std::nullopt;
        Producer::spin_pause();
    }
}

bool RingClient::still_attached() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) return false;
    const std::uint32_t pid = mapping.creator_pid();
    if (pid == 0 || pid != creator_pid_) return false;
    if (mapping.word(layout::kAttachCountOffset).load(std::memory_order_acquire) != attach_number_)
        return false;
    // Signal 0 only probes the process. Any error but ESRCH, such as EPERM, still means it exists.
    return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

}  // namespace skelda::core::ring
