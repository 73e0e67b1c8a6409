/*
 * Turns lineage state and mutation batches into RESP2 frames and strictly turns received bytes
 * back into them. Both encoders write the same four leading fields through one helper, then add
 * the digest pair or the payloads. Decoding runs in stages: the bytes must form exactly one frame,
 * the field count must fit the kind, the shared header is validated, and only then are the
 * remaining fields read. Parsed fields are views into a parser local to each decoder, so results
 * are copied out before it returns. Payload contents are not inspected here.
 */
#include "replication/replication_frames.h"

#include <limits>
#include <stdexcept>

#include "command/framer/resp_parser.h"
#include "command/resp_writer.h"
#include "foundation/decimal_integer.h"

namespace skelda::core {
namespace {

constexpr std::uint64_t kLastOffset = std::numeric_limits<std::uint64_t>::max();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shifting instead of copying memory fixes the byte order on any host: 258 becomes the bytes 02 01
// 00 00.
void append_u32_le(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append_decimal_bulk(std::string& out, std::uint64_t value) {
    std::string digits;  // at most 20 digits: stays in the small-string buffer
    resp::detail::append_decimal(digits, value);
    resp::append_bulk_string(out, digits);
}

void append_hex64(std::string& out, std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[16];
    // Filled from the right because the lowest four bits come off first. Leading zeros stay, so
    // the text has the full 16 digits parse_hex64 insists on.
    for (int i = 15; i >= 0; --i) {
        text[i] = kDigits[value & 0x0F];
        value >>= 4;
    }
    resp::append_bulk_string(out, std::string_view(text, sizeof text));
}

// Exactly 16 hex digits (either letter case).
bool parse_hex64(std::string_view text, std::uint64_t& out) {
    if (text.size() != 16) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    out = value;
    return true;
}

// `elements` counts the whole array, including the four fields written here. The caller must
// append exactly `elements` - 4 more bulk strings, or the frame is malformed.
void append_frame_header(std::string& out, std::string_view name, const ReplicationId& id,
                         std::uint64_t offset, std::uint64_t elements) {
    resp::append_array_header(out, elements);
    resp::append_bulk_string(out, name);
    resp::append_bulk_string(out, firehose_text::kProtocolVersion);
    const std::string hex = id.hex();
    resp::append_bulk_string(out, hex);
    append_decimal_bulk(out, offset);
}

}  // namespace

std::optional<ReplicationId> parse_replication_id(std::string_view text) {
    // The exact length also keeps both digit reads below inside the text. "a1" gives 10 * 16 + 1 =
    // 161.
    if (text.size() != 32) return std::nullopt;
    ReplicationId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return id;
}

std::string encode_resp2_command(std::span<const std::string_view> fields) { return resp::array(fields); }

std::string make_replication_compaction_key(std::span<const std::string_view> components) {
    // Starts at 1 for the count byte. Components "TTL" and "k" need 1 + (4 + 3) + (4 + 1) = 13
    // bytes.
    std::size_t size = 1;
    for (const std::string_view c : components) {
        if (c.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error(std::string(firehose_text::kComponentTooLarge));
        }
        size += 4 + c.size();
    }
    // The count is stored in a single byte, so 256 components would wrap to 0.
    if (components.size() > 255)
        throw std::length_error("replication compaction key has too many components");
    std::string key;
    key.reserve(size);
    key.push_back(static_cast<char>(components.size()));
    for (const std::string_view c : components) {
        // The length prefix keeps different splits apart: "ab", "c" and "a", "bc" give different
        // keys. The narrowing cast loses nothing after the size check above.
        append_u32_le(key, static_cast<std::uint32_t>(c.size()));
        key.append(c);
    }
    return key;
}

std::string encode_firehose_hello(const ReplicationState& state) {
    std::string out;
    out.reserve(160);
    // The element count and the branch below must agree on has_digest: two more fields follow
    // exactly when 6 is announced.
    append_frame_header(out, firehose_text::kHelloName, state.id, state.offset, state.has_digest ? 6 : 4);
    if (state.has_digest) {
        append_hex64(out, state.digest);
        append_hex64(out, state.writer);
    }
    return out;
}

void append_firehose_batch(std::string& out, const ReplicationBatch& batch) {
    // Only a reservation estimate; a low guess costs a reallocation, not correctness.
    std::size_t size = 96;
    for (const ReplicationMutation& m : batch.mutations) size += m.payload.size() + 16;
    out.reserve(out.size() + size);
    append_frame_header(out, firehose_text::kBatchName, batch.id, batch.first_offset,
                        4 + batch.mutations.size());
    for (const ReplicationMutation& m : batch.mutations) resp::append_bulk_string(out, m.payload);
}

std::string encode_firehose_batch(const ReplicationBatch& batch) {
    std::string out;
    append_firehose_batch(out, batch);
    return out;
}

namespace detail {

bool parse_u64_exact(std::string_view text, std::uint64_t& out) {
    const std::optional<std::uint64_t> value = parse_u64(text);
    if (value) out = *value;
    return value.has_value();
}

bool parse_firehose_frame(std::string_view bytes, std::vector<std::string_view>& fields, RespParser& parser,
                          std::string& error) {
    error.clear();
    if (bytes.empty() || bytes.front() != '*') {
        error = firehose_text::kNotAnArray;
        return false;
    }
    parser.append(bytes);
    if (parser.has_error()) {
        error = parser.error();
        return false;
    }
    // Errors are tested first, then leftover input, so a truncated frame is reported as incomplete
    // and not as a wrong frame count.
    if (parser.has_unparsed_input()) {
        error = firehose_text::kIncomplete;
        return false;
    }
    // Bytes holding two whole frames pop the first and still have one queued, which is refused.
    if (!parser.pop_into(fields) || parser.has_queued_frames()) {
        error = firehose_text::kNotOneFrame;
        return false;
    }
    return true;
}

bool validate_firehose_header(std::span<const std::string_view> fields, std::string_view name,
                              std::size_t minimum_fields, ReplicationId& id, std::uint64_t& offset,
                              std::string& error) {
    // The separate test against 4 protects the fixed indexes up to fields[3], whatever minimum the
    // caller passes.
    if (fields.size() < minimum_fields || fields.size() < 4 || fields[0] != name) {
        error = firehose_text::kUnexpectedFrame;
        return false;
    }
    std::uint64_t version = 0;
    // Compared as a number, so "01" is accepted as well as "1".
    if (!parse_u64_exact(fields[1], version) || version != 1) {
        error = firehose_text::kUnsupportedVersion;
        return false;
    }
    const std::optional<ReplicationId> parsed = parse_replication_id(fields[2]);
    if (!parsed || parsed->empty()) {
        error = firehose_text::kInvalidId;
        return false;
    }
    std::uint64_t value = 0;
    if (!parse_u64_exact(fields[3], value)) {
        error = firehose_text::kInvalidOffset;
        return false;
    }
    id = *parsed;
    offset = value;
    return true;
}

}  // namespace detail

std::optional<ReplicationState> decode_firehose_hello(std::string_view bytes, std::string& error) {
    error.clear();
    RespParser parser;
    std::vector<std::string_view> fields;
    if (!detail::parse_firehose_frame(bytes, fields, parser, error)) return std::nullopt;
    // Five fields would mean a digest without its writer token, so the pair comes whole or not at
    // all.
    if (fields.size() != 4 && fields.size() != 6) {
        error = firehose_text::kHelloFieldCount;
        return std::nullopt;
    }
    ReplicationState state;
    if (!detail::validate_firehose_header(fields, firehose_text::kHelloName, 4, state.id, state.offset,
                                          error)) {
        return std::nullopt;
    }
    if (fields.size() == 6) {
        if (!parse_hex64(fields[4], state.digest) || !parse_hex64(fields[5], state.writer)) {
            error = firehose_text::kInvalidDigest;
            return std::nullopt;
        }
        state.has_digest = true;
    }
    return state;
}

std::optional<ReplicationBatch> decode_firehose_batch(std::string_view bytes, std::string& error) {
    error.clear();
    RespParser parser;
    std::vector<std::string_view> fields;
    if (!detail::parse_firehose_frame(bytes, fields, parser, error)) return std::nullopt;
    if (fields.size() < 5) {
        error = firehose_text::kBatchWithoutMutation;
        return std::nullopt;
    }
    ReplicationBatch batch;
    if (!detail::validate_firehose_header(fields, firehose_text::kBatchName, 5, batch.id, batch.first_offset,
                                          error)) {
        return std::nullopt;
    }
    if (batch.first_offset == 0) {
        error = firehose_text::kZeroOffset;
        return std::nullopt;
    }
    const std::uint64_t count = fields.size() - 4;
    // Offsets left from first_offset on, itself included: starting at 2^64 - 2 leaves 2, so three
    // mutations are refused. The zero check must come first, since with 0 this sum would wrap to
    // 0.
    if (count > kLastOffset - batch.first_offset + 1) {
        error = firehose_text::kOffsetsOverflow;
        return std::nullopt;
    }
    batch.mutations.reserve(count);
    for (std::size_t i = 4; i < fields.size(); ++i) {
        // The payload is copied because its view dies with the local parser.
        batch.mutations.push_back(ReplicationMutation{std::string(), std::string(fields[i])});
    }
    return batch;
}

}  // namespace skelda::core
