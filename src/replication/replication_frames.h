#pragma once
// The firehose stream: lineage ids and logical offsets, the mutation and batch records, the hello
// and batch frames with their strict decoders, and the compaction key of a mutation.
//
// A lineage (ReplicationId, see store/store.h) numbers its mutations 1, 2, 3, ...; offset 0 means
// nothing written yet and 2^64 - 1 is the last usable offset. A batch carries consecutive
// mutations: mutation i has offset first_offset + i. Frames are RESP2 arrays of bulk strings:
//
//   hello:  "SKELDA.FIREHOSE" "1" <id as 32 hex digits> <last offset> [<digest> <writer>]
//   batch:  "SKELDA.REPL"     "1" <id as 32 hex digits> <first offset> <payload>...
//
// The two optional hello fields, 16 hex digits each, are the history digest at the offset and
// the writer token its next batches fold in (see ReplicationIdentity); a hello without them
// comes from a leader whose data carries no digest.
//
// Each payload is itself one complete RESP2 array (one write command). Compaction keys never
// travel: the encoder leaves them out and the decoder yields empty ones.
//
// Failure behaviour: the decoders never throw for bad input; they return nothing and leave one of
// the texts below in `error` (emptied at the start of every call). Encoders are pure and only
// propagate allocation failures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace skelda::core {

class RespParser;

struct ReplicationState {
    ReplicationId id{};
    std::uint64_t offset = 0;  // last mutation of the lineage, 0 when none
    bool has_digest = false;   // the history digest and the writer token below are known
    std::uint64_t digest = 0;
    std::uint64_t writer = 0;
};

struct ReplicationMutation {
    std::string compaction_key;  // empty for a command forwarded as it came
    std::string payload;         // one write command as a RESP2 array of bulk strings
};

struct ReplicationBatch {
    ReplicationId id{};
    std::uint64_t first_offset = 0;
    std::vector<ReplicationMutation> mutations;  // in offset order
};

namespace firehose_text {
inline constexpr std::string_view kHelloName = "SKELDA.FIREHOSE";
inline constexpr std::string_view kBatchName = "SKELDA.REPL";
inline constexpr std::string_view kProtocolVersion = "1";

inline constexpr std::string_view kNotAnArray = "firehose frame is not a RESP2 array";
inline constexpr std::string_view kIncomplete = "incomplete firehose frame";
inline constexpr std::string_view kNotOneFrame = "firehose record must contain exactly one RESP2 frame";
inline constexpr std::string_view kHelloFieldCount = "firehose hello must contain four or six fields";
inline constexpr std::string_view kInvalidDigest = "invalid firehose history digest";
inline constexpr std::string_view kBatchWithoutMutation = "firehose batch must contain at least one mutation";
inline constexpr std::string_view kUnexpectedFrame = "unexpected firehose frame";
inline constexpr std::string_view kUnsupportedVersion = "unsupported firehose protocol version";
inline constexpr std::string_view kInvalidId = "invalid firehose replication id";
inline constexpr std::string_view kInvalidOffset = "invalid firehose logical offset";
inline constexpr std::string_view kZeroOffset = "firehose batch logical offset is zero";
inline constexpr std::string_view kOffsetsOverflow = "firehose batch logical offsets overflow";
inline constexpr std::string_view kComponentTooLarge = "replication compaction component is too large";
inline constexpr std::string_view kOffsetExhausted = "replication offset exhausted";
}  // namespace firehose_text

// A value only for exactly 32 hex digits (either letter case); all zero is returned as a value.
std::optional<ReplicationId> parse_replication_id(std::string_view text);

// The RESP2 array of bulk strings of `fields` (command name first; resp::array).
std::string encode_resp2_command(std::span<const std::string_view> fields);

// u8 component count, then per component a u32 little-endian length and its bytes. Throws
// std::length_error kComponentTooLarge, before building anything, for a component of 2^32 bytes
// or more, and std::length_error for more than 255 components.
std::string make_replication_compaction_key(std::span<const std::string_view> components);

std::string encode_firehose_hello(const ReplicationState& state);
// REQUIRES: at least one mutation and first_offset >= 1 (not checked).
std::string encode_firehose_batch(const ReplicationBatch& batch);
// The batch frame written straight into `out` (appended), for callers that reuse a buffer.
void append_firehose_batch(std::string& out, const ReplicationBatch& batch);

// `bytes` must hold exactly one frame of the kind.
std::optional<ReplicationState> decode_firehose_hello(std::string_view bytes, std::string& error);
std::optional<ReplicationBatch> decode_firehose_batch(std::string_view bytes, std::string& error);

namespace detail {

// Decimal digits only (leading zeros allowed), value within 64 bits.
bool parse_u64_exact(std::string_view text, std::uint64_t& out);

// One RESP2 array frame into `fields` (views into `parser`, which must be fresh and outlive
// them). False with the reason in `error`.
bool parse_firehose_frame(std::string_view bytes, std::vector<std::string_view>& fields, RespParser& parser,
                          std::string& error);

// Name, protocol version, lineage id (not all zero) and offset of a frame; id and offset are
// written only on success.
bool validate_firehose_header(std::span<const std::string_view> fields, std::string_view name,
                              std::size_t minimum_fields, ReplicationId& id, std::uint64_t& offset,
                              std::string& error);

}  // namespace detail
}  // namespace skelda::core
