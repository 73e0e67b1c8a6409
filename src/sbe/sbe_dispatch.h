#pragma once
// The road of one binary-protocol request inside the server.
//
//   dispatch_sbe_command  per session (server/sbe_session.h): cuts one frame off the input,
//                         brackets it as one replication request, answers the Pub/Sub templates
//                         (96 to 101) against the session's Pub/Sub state and hands every other
//                         frame on;
//   sbe_dispatch_one      runs one frame under the Store's memory budget;
//   handle                read-only refusal, SkeldaLoad refusal, the template's fixed block,
//                         lazy expiry and the type pre-check of the key, then the template.
//
// Every frame is answered exactly once, so a pipelining client can pair replies with requests
// by order: a failure inside a template (a malformed body, a bad argument, an exhausted arena)
// becomes one ErrorReply when the template had not answered yet; MaxMemoryExceeded cuts the
// template's output back and answers OOM. Changes made before a failure stay. A framing error
// (a frame too short for its header, or one announced above kMaxSbeFrameLength) cannot be
// resynchronised: the session is answered once more and then closed.
//
// How a template plugs in. The template table in sbe_dispatch.cpp has one row per request
// template: its schema layout, the checks handle() makes and the handler it runs (declared in
// sbe_handlers.h, defined in its family's file). Adding a template means adding a row and its
// handler:
//
//     {48, "HGet", 0, 0, "", "key field",
//      K::kHash, kKeyFirst, &H::hget},
//
// A handler receives the decoder positioned at the first var-data field or group (the acting
// block length already skipped and checked against the template's own block length), decodes
// the rest in schema order, calls the Store, appends one reply frame and then feeds its writes
// to replication. By the time it runs, handle() has refused writes on a read-only replica,
// expired a due key named by the first var-data field and answered WRONGTYPE for the type class
// of the template; templates whose key follows a group call expire_if_due() and wrong_type()
// themselves.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/command.h"
#include "command/execute.h"
#include "sbe/codec/sbe_codec.h"
#include "store/key_type.h"
#include "store/ttl_set.h"
#include "types/packed/packed_zset_kind.h"

namespace skelda::core {

class Store;

// The largest frame a session accepts, the same ceiling a single RESP argument has; a longer
// announced length is a framing error, so a peer cannot make the server buffer gigabytes.
inline constexpr std::uint32_t kMaxSbeFrameLength = 128u * 1024 * 1024;

// One frame whose first byte is its length word: 0 when incomplete, else L + 4.
std::size_t sbe_dispatch_one(Store& store, std::string_view frame, std::string& out,
                             const CommandExecutionOptions& options);

namespace sbe {

// One request as a template handler sees it.
struct Request {
    Store& store;
    skelda_sbe::MessageDecoder& message;
    std::string& out;
    const CommandExecutionOptions& options;
};

using TemplateHandler = void (*)(Request& request);

// Runs one request; `message` is its first header byte and `length` its L (at least 8).
void handle(Store& store, const char* message, std::size_t length, std::string& out,
            const CommandExecutionOptions& options);

// ---- what the templates share ----

// Type classes of the pre-check.
enum class KeyClass : std::uint8_t {
    kNone = 0,
    kString,
    kHash,
    kList,
    kSet,
    kAnyZSet,
    kStandardZSet,
    kInTemplate
};

namespace template_flag {
// Changes the keyspace: refused on a read-only server; its start is marked for replication.
inline constexpr std::uint8_t kWrites = 1U << 0;
// The first var-data field is the key it works on: expired lazily and type-checked by its class.
inline constexpr std::uint8_t kKeyFirst = 1U << 1;
// Replaces the whole keyspace (SkeldaLoad): refused while a write hook is installed.
inline constexpr std::uint8_t kReplacesKeyspace = 1U << 2;
// Answered by the session against its own Pub/Sub state; never reaches handle().
inline constexpr std::uint8_t kSessionOnly = 1U << 3;
}  // namespace template_flag

// One request template: its schema layout, what handle() checks before its handler runs, and the
// handler. Every request template of the schema has exactly one row.
struct TemplateRow {
    std::uint16_t id = 0;
    std::string_view name;  // the schema's name
    std::uint16_t block_length = 0;        // fixed block the template reads
    std::uint16_t entry_block_length = 0;  // fixed part of each group entry
    std::string_view fixed;                // the fixed block's fields, "name:type ..."
    std::string_view body;                 // var-data fields and groups, in order
    KeyClass key_class = KeyClass::kNone;
    std::uint8_t flags = 0;
    TemplateHandler handler = nullptr;  // null only for the session's own (kSessionOnly)

    constexpr bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    constexpr skelda_sbe::TemplateInfo schema() const {
        return {id, name, block_length, entry_block_length, fixed, body};
    }
};

// The row of a request template; null for an id that is no request.
const TemplateRow* template_row(std::uint16_t template_id) noexcept;
// Every row in id order.
std::span<const TemplateRow> template_rows() noexcept;

// These read the template's row.
KeyClass key_class(std::uint16_t template_id) noexcept;
bool is_write_template(std::uint16_t template_id) noexcept;
// Whether the template's first var-data field is the key it works on.
bool first_field_is_key(std::uint16_t template_id) noexcept;

// WRONGTYPE appended (true) when `key` exists with another type; false when missing or right.
bool wrong_type(Store& store, KeyType expected, std::string_view key, std::string& out);
bool wrong_zset_type(Store& store, std::string_view key, std::string& out);
// Deletes the key when its deadline has passed (a due key reads as absent, as over RESP); the
// Store keeps the lookup for the type test and the operation that follow on the same view.
void expire_if_due(Store& store, std::string_view key);
std::optional<PackedZSetKind> sbe_packed_zset_kind(const Store& store, std::string_view key);

// Value size rule of every string, field, element and member write.
bool value_fits(const Store& store, std::string_view value);
void reply_value_too_large(std::string& out);
void reply_int_or_range_error(std::string& out, std::optional<std::int64_t> value);

// Replication: the synthetic command {type, name, args} with `reply` to the write hook.
inline constexpr std::string_view kAppliedWriteReply = "+OK\r\n";
// The reply given instead for a write that stopped part-way (the memory ceiling, most often): the
// hook then replicates the state the write left behind, as for such a command over RESP. The
// dispatcher marks the start of every write template, so a write that stopped before changing
// anything replicates nothing.
inline constexpr std::string_view kStoppedWriteReply = "-ERR write stopped part-way\r\n";
void replicate_sbe_command(const CommandExecutionOptions& options, Store& store, CommandType type,
                           std::string_view name, std::span<const std::string_view> args,
                           std::string_view reply = kAppliedWriteReply);
void replicate_sbe_string(const CommandExecutionOptions& options, Store& store, std::string_view key,
                          std::string_view reply = kAppliedWriteReply);
void replicate_sbe_ttl(const CommandExecutionOptions& options, Store& store, std::string_view key);
// State form of hash writes: one HSET {key, field, ""} per field, in order.
void replicate_sbe_hash_fields(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> fields,
                               std::string_view reply = kAppliedWriteReply);

// Runs `write` (the Store operations of one template). When it throws part-way, what it had
// applied is replicated first through `replicate_applied` (followers must hold what this server
// holds, whatever protocol the write came by); then the exception goes on to the dispatcher.
template <class Write, class Replicate>
decltype(auto) replicate_if_stopped(Write&& write, Replicate&& replicate_applied) {
    try {
        return std::forward<Write>(write)();
    } catch (...) {
        replicate_applied();
        throw;
    }
}

// The glob of every SBE scan: the RESP matcher, so both protocols filter alike.
bool scan_glob_match_sbe(std::string_view pattern, std::string_view text) noexcept;

}  // namespace sbe
}  // namespace skelda::core
