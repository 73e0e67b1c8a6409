/*
 * Encodes replies by appending one whole frame to the caller's output string. Each encoder first
 * adds up the exact frame size, then FrameWriter grows the string once and the fields are stored
 * in wire order without bounds checks, so the sum and the writes must agree byte for byte. Request
 * replies with too many entries become an error reply, while the Pub/Sub encoders throw
 * std::length_error. Script replies take one step more: RESP text is flattened into a list of
 * nodes, and that list is written as a single group.
 */
#include "sbe/codec/sbe_replies.h"

#include <cstring>
#include <stdexcept>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "sbe/codec/sbe_texts.h"
#include "store/core/string_encoding.h"

namespace skelda::core::sbe {
namespace {

// The length word and the message header: the size of a frame with no block and no body, such as
// the nil reply.
constexpr std::uint64_t kFrameHeaderBytes = 4 + 8;

// Writes little-endian integers into a region of `out` reserved up front for one frame.
class FrameWriter {
public:
    // The size is checked before the string grows, so a throw leaves it unchanged. Callers pass at
    // least kFrameHeaderBytes, which keeps the subtraction from wrapping. An integer reply passes
    // 20 and stores 16.
    FrameWriter(std::string& out, std::uint64_t frame_bytes) {
        if (frame_bytes - 4 > UINT32_MAX) throw std::length_error("SBE frame too large");
        const std::size_t start = out.size();
        out.resize(start + frame_bytes);
        p_ = out.data() + start;
        put_u32(static_cast<std::uint32_t>(frame_bytes - 4));
    }
    void header(std::uint16_t block_length, ReplyTemplate id) {
        skelda_sbe::write_message_header(p_, block_length, static_cast<std::uint16_t>(id));
        p_ += skelda_sbe::kHeaderBytes;
    }
    void put_u8(std::uint8_t v) { *p_++ = static_cast<char>(v); }
    void put_u16(std::uint16_t v) { put_raw(v); }
    void put_u32(std::uint32_t v) { put_raw(v); }
    void put_u64(std::uint64_t v) { put_raw(v); }
    void put_f64(double v) { put_raw(v); }
    void put_var(std::string_view bytes) {
        put_u32(static_cast<std::uint32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
        p_ += bytes.size();
    }
    // A status or error text: one line, as on the RESP side (each CR and LF becomes a space).
    void put_line_var(std::string_view text) {
        put_var(text);
        // put_var() has left p_ just past the copied text, so stepping back by its size blanks the
        // copy and not the caller's bytes. The replacement is one for one, so the stored length
        // still holds.
        resp::blank_line_breaks(p_ - text.size(), text.size());
    }
    // The count is narrowed to 16 bits here, so callers bound it first with refuse_oversized() or
    // check_group().
    void group(std::uint16_t entry_block, std::uint64_t count) {
        put_u16(entry_block);
        put_u16(static_cast<std::uint16_t>(count));
    }

private:
    template <class T>
    void put_raw(T v) {
        skelda_sbe::store_le<T>(p_, v);
        p_ += sizeof v;
    }
    // The next byte to write, inside the output string's own storage. Anything that makes the
    // string reallocate while the writer is in use would leave it dangling.
    char* p_;
};

// For the Pub/Sub encoders, where an oversized group is raised to the caller instead of being
// answered with an error frame.
void check_group(std::uint64_t n) {
    if (n > kMaxGroupEntries) throw std::length_error("SBE group too large");
}

// True means an error reply has already been appended and the caller must return at once. It has
// to run before a FrameWriter exists, or the error would land behind a half-written frame.
bool refuse_oversized(std::string& out, std::uint64_t entries,
                      std::string_view text = sbe_text::kResultTooLarge) {
    if (entries <= kMaxGroupEntries) return false;
    reply_error(out, sbe_text::kErr, text);
    return true;
}

template <class Items>
void string_group_reply(std::string& out, ReplyTemplate id, bool scan, std::uint64_t cursor,
                        const Items& items) {
    if (refuse_oversized(out, items.size())) return;
    std::uint64_t bytes = kFrameHeaderBytes + (scan ? 8 : 0) + 4;
    // Each item costs its length word plus its bytes. For a plain array of "a" and "bcd" the sum
    // is 12 + 4 + 5 + 7 = 28, and L is 24.
    for (const auto& item : items) bytes += 4 + item.size();
    FrameWriter w(out, bytes);
    w.header(scan ? 8 : 0, id);
    if (scan) w.put_u64(cursor);
    w.group(0, items.size());
    for (const auto& item : items) w.put_var(item);
}

template <class Items>
void nullable_reply(std::string& out, const Items& items) {
    if (refuse_oversized(out, items.size())) return;
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    // Five bytes are the presence flag and the length word. An absent item still carries a zero
    // length, so only the flag tells it from a present empty string.
    for (const auto& item : items) bytes += 5 + (item ? item->size() : 0);
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kNullableArray);
    w.group(1, items.size());
    for (const auto& item : items) {
        w.put_u8(item ? 1 : 0);
        w.put_var(item ? std::string_view(*item) : std::string_view());
    }
}

void scored_reply(std::string& out, ReplyTemplate id, bool scan, std::uint64_t cursor,
                  std::span<const std::pair<std::string_view, double>> entries) {
    if (refuse_oversized(out, entries.size())) return;
    std::uint64_t bytes = kFrameHeaderBytes + (scan ? 8 : 0) + 4;
    // Twelve bytes are the 8-byte score and the member's length word.
    for (const auto& e : entries) bytes += 12 + e.first.size();
    FrameWriter w(out, bytes);
    w.header(scan ? 8 : 0, id);
    if (scan) w.put_u64(cursor);
    w.group(8, entries.size());
    for (const auto& e : entries) {
        w.put_f64(e.second);
        w.put_var(e.first);
    }
}

// Appends the nodes of the reader's next value and of its elements.
void flatten_resp(resp::ReplyReader& reader, std::vector<RespNode>& nodes, std::uint32_t depth) {
    // Nodes come out in pre-order, a container before its elements: [1, [2]] gives array 2,
    // integer 1, array 1, integer 2. The depth limit bounds the recursion, and reply_script()
    // turns this exception into an error reply.
    if (depth > kMaxReplyDepth) throw std::length_error("script reply nested too deeply");
    // Nothing shorter than a type byte and its line end is a value.
    if (reader.remaining() < 3) {
        while (!reader.at_end()) reader.next();
        // The reader is now at its end and no node was added, which also stops the loops of the
        // enclosing containers.
        return;
    }
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kInteger: nodes.push_back({kNodeInteger, value.number, 0, {}}); return;
        case resp::ReplyKind::kBulk:
        case resp::ReplyKind::kLine: nodes.push_back({kNodeBulk, 0, 0, value.text}); return;
        case resp::ReplyKind::kNull: nodes.push_back({kNodeNull, 0, 0, {}}); return;
        case resp::ReplyKind::kStatus: nodes.push_back({kNodeStatus, 0, 0, value.text}); return;
        case resp::ReplyKind::kError: nodes.push_back({kNodeError, 0, 0, value.text}); return;
        case resp::ReplyKind::kArray:
        case resp::ReplyKind::kMap: {
            const bool map = value.kind == resp::ReplyKind::kMap;
            // A map's count is its number of pairs, while twice as many elements follow: a map of
            // 2 pairs is one node with count 2, then the nodes of 4 values.
            nodes.push_back({map ? kNodeMap : kNodeArray, 0, static_cast<std::uint32_t>(value.number), {}});
            const auto count = static_cast<std::uint64_t>(value.number);
            const std::uint64_t elements = map ? 2 * count : count;
            // The end test stops the loop when the text runs out, however large the declared count
            // is.
            for (std::uint64_t i = 0; i < elements && !reader.at_end(); ++i) {
                flatten_resp(reader, nodes, depth + 1);
            }
            return;
        }
    }
}

}  // namespace

// ---- Pub/Sub unit encoders ----------------------------------------------------------------

void append_sbe_push(std::string& out, std::uint8_t kind, std::uint32_t count, std::string_view pattern,
                     std::string_view channel, std::string_view payload) {
    // Five bytes are the fixed block, kind and count; twelve are the length words of the three
    // texts. An empty pattern still takes its length word.
    FrameWriter w(out, kFrameHeaderBytes + 5 + 12 + pattern.size() + channel.size() + payload.size());
    w.header(5, ReplyTemplate::kPush);
    w.put_u8(kind);
    w.put_u32(count);
    w.put_var(pattern);
    w.put_var(channel);
    w.put_var(payload);
}

void append_sbe_integer(std::string& out, std::int64_t value) { reply_int(out, value); }

void append_sbe_error(std::string& out, std::string_view code, std::string_view message) {
    FrameWriter w(out, kFrameHeaderBytes + 8 + code.size() + message.size());
    w.header(0, ReplyTemplate::kError);
    w.put_line_var(code);
    w.put_line_var(message);
}

void append_sbe_error_reply(std::string& out, std::string_view message) {
    append_sbe_error(out, sbe_text::kErr, message);
}

void append_sbe_status_reply(std::string& out, std::string_view text) {
    FrameWriter w(out, kFrameHeaderBytes + 4 + text.size());
    w.header(0, ReplyTemplate::kStatus);
    w.put_line_var(text);
}

void append_sbe_array(std::string& out, std::span<const std::string_view> items) {
    // Throws before string_group_reply() could answer the same condition with an error frame.
    check_group(items.size());
    string_group_reply(out, ReplyTemplate::kArray, false, 0, items);
}

// counts runs parallel to channels and is indexed by the channel's position, so it must be at
// least as long.
void append_sbe_numsub(std::string& out, std::span<const std::string_view> channels,
                       std::span<const std::uint32_t> counts) {
    check_group(channels.size());
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    for (std::string_view c : channels) bytes += 8 + c.size();
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kNumSub);
    w.group(4, channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        w.put_u32(counts[i]);
        w.put_var(channels[i]);
    }
}

// ---- request handler encoders -------------------------------------------------------------

void reply_nil(std::string& out) {
    FrameWriter w(out, kFrameHeaderBytes);
    w.header(0, ReplyTemplate::kNil);
}

void reply_status(std::string& out, std::string_view text) {
    append_sbe_status_reply(out, text.substr(0, kMaxStatusText));
}

void reply_error(std::string& out, std::string_view code, std::string_view message) {
    // A text too long for the fixed frame is cut, never dropped: a pipelining client pairs
    // replies with requests by order, so every failure must still answer.
    code = code.substr(0, kMaxErrorText);
    // The code was cut first, so this subtraction cannot wrap. The two texts share one limit: were
    // it 100, a 3-byte code would leave 97 bytes for the message.
    message = message.substr(0, kMaxErrorText - code.size());
    append_sbe_error(out, code, message);
}

void reply_int(std::string& out, std::int64_t value) {
    FrameWriter w(out, kFrameHeaderBytes + 8);
    w.header(8, ReplyTemplate::kInt);
    // The cast keeps the bit pattern, so -1 goes out as eight 0xFF bytes and reads back as a
    // signed value.
    w.put_u64(static_cast<std::uint64_t>(value));
}

void reply_double(std::string& out, double value) {
    FrameWriter w(out, kFrameHeaderBytes + 8);
    w.header(8, ReplyTemplate::kDouble);
    w.put_f64(value);
}

void reply_bulk(std::string& out, std::string_view value) {
    FrameWriter w(out, kFrameHeaderBytes + 4 + value.size());
    w.header(0, ReplyTemplate::kBulk);
    w.put_var(value);
}

// Two forms are sent straight from the stored bytes: an unencoded value held wholly in the head,
// and an encoded one with prefix 255, whose text is the head after its first byte. Other values
// are decoded into a scratch string first.
void reply_bulk_value(std::string& out, const EncodedStringView& value) {
    if (value.tail().empty()) {
        if (!value.encoded()) return reply_bulk(out, value.head());
        if (!value.head().empty() && value.prefix() == 255) return reply_bulk(out, value.head().substr(1));
    }
    // Kept per thread so that its capacity is reused. It must be cleared each time, because
    // append_to() adds to what is there.
    thread_local std::string decoded;
    decoded.clear();
    decoded.reserve(value.size());
    value.append_to(decoded);
    reply_bulk(out, decoded);
}

void reply_bulk_or_nil(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        reply_bulk(out, *value);
    } else {
        reply_nil(out);
    }
}

void reply_array(std::string& out, std::span<const std::string_view> items) {
    string_group_reply(out, ReplyTemplate::kArray, false, 0, items);
}
void reply_array(std::string& out, std::span<const std::string> items) {
    string_group_reply(out, ReplyTemplate::kArray, false, 0, items);
}

void reply_scored_array(std::string& out, std::span<const std::pair<std::string_view, double>> entries) {
    scored_reply(out, ReplyTemplate::kScoredArray, false, 0, entries);
}

void reply_nullable_array(std::string& out, std::span<const std::optional<std::string_view>> items) {
    nullable_reply(out, items);
}
void reply_nullable_array(std::string& out, std::span<const std::optional<std::string>> items) {
    nullable_reply(out, items);
}

// Items alternate field and value, and the limit applies to pairs, not items. A last item without
// a partner is left out: 5 items give 2 pairs, and both loops stop at pairs * 2 so that size and
// content agree.
void reply_map(std::string& out, std::span<const std::string> items) {
    const std::uint64_t pairs = items.size() / 2;
    if (refuse_oversized(out, pairs, sbe_text::kMapTooLarge)) return;
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    for (std::uint64_t i = 0; i < pairs * 2; ++i) bytes += 4 + items[i].size();
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kMap);
    w.group(0, pairs);
    for (std::uint64_t i = 0; i < pairs * 2; ++i) w.put_var(items[i]);
}

void reply_nullable_double_array(std::string& out, std::span<const std::optional<double>> values) {
    if (refuse_oversized(out, values.size())) return;
    FrameWriter w(out, kFrameHeaderBytes + 4 + 9 * values.size());
    w.header(0, ReplyTemplate::kNullableDoubleArray);
    w.group(9, values.size());
    for (const auto& v : values) {
        w.put_u8(v ? 1 : 0);
        if (v) {
            w.put_f64(*v);
        } else {
            // An absent value still fills its eight bytes, since each entry has the fixed width of
            // 9 declared in the group header.
            w.put_u64(0);
        }
    }
}

void reply_scored_scan(std::string& out, std::uint64_t cursor,
                       std::span<const std::pair<std::string_view, double>> entries) {
    scored_reply(out, ReplyTemplate::kScoredScan, true, cursor, entries);
}

void reply_string_scan(std::string& out, std::uint64_t cursor, std::span<const std::string_view> items) {
    string_group_reply(out, ReplyTemplate::kStringScan, true, cursor, items);
}
void reply_string_scan(std::string& out, std::uint64_t cursor, std::span<const std::string> items) {
    string_group_reply(out, ReplyTemplate::kStringScan, true, cursor, items);
}

// ---- script replies -----------------------------------------------------------------------

std::size_t parse_resp(std::string_view text, std::size_t pos, std::vector<RespNode>& nodes,
                       std::uint32_t depth) {
    // Also keeps substr() from throwing when pos lies past the end. No node is added in this case.
    if (pos >= text.size()) return text.size();
    resp::ReplyReader reader(text.substr(pos));
    flatten_resp(reader, nodes, depth);
    // The reader counts from the start of the substring, so pos is added to give an offset in the
    // whole text.
    return pos + reader.position();
}

// Encodes the first RESP value in the text. Parsing finishes before any byte is written, so a
// reply nested too deeply can still be answered with a clean error frame. Empty text gives a group
// of 0 nodes.
void reply_script(std::string& out, std::string_view text) {
    thread_local std::vector<RespNode> nodes;
    // Drops the nodes of the previous reply on this thread, including those left by a parse that
    // threw.
    nodes.clear();
    try {
        parse_resp(text, 0, nodes);
    } catch (const std::length_error&) {
        reply_error(out, sbe_text::kErr, sbe_text::kScriptTooDeep);
        return;
    }
    if (refuse_oversized(out, nodes.size(), sbe_text::kScriptTooLarge)) return;
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    // Seventeen bytes are the 13-byte entry block and the text's length word. An array of 1 and
    // "ab" has 3 nodes and takes 12 + 4 + 51 + 2 = 69 bytes.
    for (const RespNode& n : nodes) bytes += 17 + n.text.size();
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kScript);
    w.group(13, nodes.size());
    for (const RespNode& n : nodes) {
        w.put_u8(n.kind);
        w.put_u64(static_cast<std::uint64_t>(n.integer));
        w.put_u32(n.count);
        w.put_var(n.text);
    }
}

// One buffer per thread that only grows, so it may be longer than n and still hold earlier bytes.
// A later call with a larger n can reallocate it, which ends the use of pointers taken before.
std::vector<char>& array_scratch(std::size_t n) {
    thread_local std::vector<char> scratch;
    if (scratch.size() < n) scratch.resize(n);
    return scratch;
}

}  // namespace skelda::core::sbe
