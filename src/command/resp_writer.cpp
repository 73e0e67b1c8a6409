/*
 * Turns values into RESP frames appended to a caller's output string. Short bulks, arrays and
 * pushes take their headers from tables built at compile time, and other counts are formatted by a
 * backwards digit writer. Stored strings are decoded, copied, or left in place and recorded as a
 * reference when their tail is large. Score lists are measured first, so that small pairs can be
 * written into space grown by a single resize. The functions at the end return a whole frame as a
 * new string.
 */
#include "command/resp_writer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "command/reply_references.h"
#include "store/core/string_encoding.h"
#include "types/zset/score_format.h"

namespace skelda::core::resp {
namespace detail {
namespace {

// Each slot holds a finished header from byte 0 and its length in byte 6. For '*' and n = 256 the
// digits are collected as 6, 5, 2 and copied in reverse, giving six bytes, "*256" and CR LF, so
// byte 6 holds 6. A four-digit n would need seven bytes and collide with the length, so N must not
// exceed 1000.
template <std::size_t N>
constexpr std::array<HeaderSlot, N> make_headers(char type_byte) {
    std::array<HeaderSlot, N> slots{};
    for (std::size_t n = 0; n < N; ++n) {
        HeaderSlot slot{};
        char digits[4] = {};
        std::size_t count = 0;
        std::size_t v = n;
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        std::size_t pos = 0;
        slot[pos++] = type_byte;
        while (count > 0) slot[pos++] = digits[--count];
        slot[pos++] = '\r';
        slot[pos++] = '\n';
        slot[6] = static_cast<char>(pos);
        slots[n] = slot;
    }
    return slots;
}

}  // namespace

// Evaluating the tables as constexpr lets the const arrays below be initialized at compile time,
// so no code that runs during startup can see them empty.
constexpr std::array<HeaderSlot, 65> kSmallBulkHeadersInit = make_headers<65>('$');
constexpr std::array<HeaderSlot, 257> kSmallArrayHeadersInit = make_headers<257>('*');
constexpr std::array<HeaderSlot, 17> kSmallPushHeadersInit = make_headers<17>('>');

const std::array<HeaderSlot, 65> kSmallBulkHeaders = kSmallBulkHeadersInit;
const std::array<HeaderSlot, 257> kSmallArrayHeaders = kSmallArrayHeadersInit;
const std::array<HeaderSlot, 17> kSmallPushHeaders = kSmallPushHeadersInit;

// The two digits of n start at index 2n: 42 lies at 84 and 85. The 201st byte is the literal's
// terminating zero.
const char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

namespace {

// Writes the digits of `value` ending at `end`; returns the first digit.
char* write_digits_backwards(std::uint64_t value, char* end) {
    // Two digits per division: 12345 stores 45, then 23, and leaves 1 for the single-digit branch.
    // Zero skips the loop and still yields one digit. The caller must leave room for 20 digits
    // before `end`.
    char* p = end;
    while (value >= 100) {
        unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (value >= 10) {
        unsigned pair = static_cast<unsigned>(value) * 2;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

}  // namespace

void append_decimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits; no terminator is stored.
    char buffer[20];
    char* end = buffer + sizeof buffer;
    char* begin = write_digits_backwards(value, end);
    out.append(begin, static_cast<std::size_t>(end - begin));
}

// REQUIRES at most 64 bytes, the last index of the header table, and room for the whole frame at
// `dest`. Returns the position after the frame, so calls can be chained: "abc" takes 4 header
// bytes, 3 text bytes and CR LF, 9 in all.
char* write_small_bulk_string(char* dest, std::string_view bytes) {
    const HeaderSlot& header = kSmallBulkHeaders[bytes.size()];
    std::size_t header_length = static_cast<std::size_t>(header[6]);
    std::memcpy(dest, header.data(), header_length);
    dest += header_length;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(dest, bytes.data(), bytes.size());
    dest += bytes.size();
    dest[0] = '\r';
    dest[1] = '\n';
    return dest + 2;
}

}  // namespace detail

namespace {

// Each limit is the last index of its header table, one less than the table's size; change both
// together.
constexpr std::size_t kSmallBulkMax = 64;
constexpr std::size_t kSmallArrayMax = 256;
constexpr std::size_t kSmallPushMax = 16;

// Line frames carry no length, so a line break inside the text would end the frame early. The
// breaks are blanked in the copy already in `out`, leaving the caller's text untouched.
void append_line(std::string& out, char type_byte, std::string_view text) {
    out.reserve(out.size() + text.size() + 3);
    out.push_back(type_byte);
    const std::size_t start = out.size();
    out.append(text);
    if (has_line_break(text)) blank_line_breaks(out.data() + start, text.size());
    out.append("\r\n", 2);
}

void append_counted_header(std::string& out, char type_byte, std::uint64_t count) {
    out.push_back(type_byte);
    detail::append_decimal(out, count);
    out.append("\r\n", 2);
}

void append_slot(std::string& out, const detail::HeaderSlot& slot) {
    out.append(slot.data(), static_cast<std::size_t>(slot[6]));
}

void append_small_bulk(std::string& out, std::string_view bytes) {
    std::size_t old_size = out.size();
    out.resize(old_size + detail::small_bulk_frame_size(bytes.size()));
    detail::write_small_bulk_string(out.data() + old_size, bytes);
}

void append_bulk_header(std::string& out, std::size_t length) {
    if (length <= kSmallBulkMax) {
        append_slot(out, detail::kSmallBulkHeaders[length]);
    } else {
        append_counted_header(out, '$', length);
    }
}

// Steps 3 and 4 of the double text (finite values and, through the shortest
// conversion, infinities).
std::string_view finite_or_infinite_text(double value, std::array<char, 32>& buffer,
                                         std::string& fallback_storage) {
    // The returned view points into `buffer` or `fallback_storage`, so the caller must keep both
    // alive and unchanged while it uses the text.
    std::string_view text = score_format::try_format_finite_to_buffer(value, buffer);
    if (text.empty()) {
        fallback_storage = score_format::fallback(value);
        text = fallback_storage;
    }
    return text;
}

}  // namespace

// The result is either a fixed text or a view into `buffer`, which must therefore outlive it.
std::string_view double_text(double value, std::array<char, 32>& buffer) {
    if (std::isnan(value)) return kNanText;
    if (std::isinf(value)) return value < 0 ? kNegInfText : kInfText;
    std::string_view text = score_format::try_format_finite_to_buffer(value, buffer);
    if (!text.empty()) return text;
    // The buffer form always fits a finite double; keep the safety net anyway.
    std::string fallback = score_format::fallback(value);
    // The local fallback string dies on return, so its text is copied into the caller's buffer,
    // cut to 32 bytes if longer.
    std::size_t n = std::min(fallback.size(), buffer.size());
    std::memcpy(buffer.data(), fallback.data(), n);
    return {buffer.data(), n};
}

void append_error(std::string& out, std::string_view text) { append_line(out, '-', text); }

void append_simple_string(std::string& out, std::string_view text) { append_line(out, '+', text); }

void append_bulk_string(std::string& out, std::string_view bytes) {
    if (bytes.size() <= kSmallBulkMax) {
        append_small_bulk(out, bytes);
        return;
    }
    out.reserve(out.size() + bytes.size() + 24);
    append_counted_header(out, '$', bytes.size());
    out.append(bytes);
    out.append("\r\n", 2);
}

void append_bulk_string(std::string& out, const EncodedStringView& view) {
    if (view.encoded() && view.prefix() != 255) {
        // Packed integer, UUID or LZ4 form: decoded straight into the output.
        std::size_t start = out.size();
        // The length goes out before the decoding, so append_to must add exactly view.size()
        // bytes.
        append_bulk_header(out, view.size());
        try {
            view.append_to(out);
        } catch (...) {
            // Decoding may have added part of the body; cutting back to `start` removes that and
            // the header, so the caller never keeps half a frame.
            out.resize(start);
            throw;
        }
        out.append("\r\n", 2);
        return;
    }
    std::string_view head = view.head();
    std::string_view tail = view.tail();
    if (view.encoded()) {
        // Raw form: the 0xFF tag, then the text.
        if (view.stored_size() == 0) {
            // With nothing stored there is no tag to strip, and removing a prefix from an empty
            // view is undefined.
            append_small_bulk(out, {});
            return;
        }
        // The tag is the first stored byte: it opens the head, or the tail when the head is empty.
        if (!head.empty()) {
            head.remove_prefix(1);
        } else {
            tail.remove_prefix(1);
        }
    }
    std::size_t length = head.size() + tail.size();
    out.reserve(out.size() + length + 24);
    append_bulk_header(out, length);
    out.append(head);
    out.append(tail);
    out.append("\r\n", 2);
}

void append_bulk_string(std::string& out, const EncodedStringView& view, ReplyReferences* refs,
                        const std::shared_ptr<char[]>* block) {
    // Only bytes stored as plain text can be sent from where they lie; the other encoded forms
    // must be decoded. Any unmet condition below falls back to copying, with the same bytes
    // reaching the client.
    const bool plain = !view.encoded() || view.prefix() == 255;
    if (refs == nullptr || block == nullptr || !*block || !plain || view.tail().size() < kReferencedReplyBytes ||
        !refs->accepts(out)) {
        append_bulk_string(out, view);
        return;
    }
    // The head holds the tag (raw form) and the first text bytes; the tail, the rest of the text.
    std::string_view head = view.head();
    if (view.encoded()) head.remove_prefix(1);
    append_bulk_header(out, head.size() + view.tail().size());
    out.append(head);
    // The reference takes its position from the current output length, so it must be added after
    // the head and before the line end. With an empty output, a 10-byte untagged head and a
    // 20000-byte tail, the header takes 8 bytes, the reference sits at 18, and `out` ends with
    // only 20 bytes.
    refs->add(view.tail().data(), view.tail().size(), *block);
    out.append("\r\n", 2);
}

void append_integer(std::string& out, std::int64_t value) {
    // The longest frame is 23 bytes: type byte, sign, 19 digits and CR LF.
    char buffer[24];
    char* end = buffer + sizeof buffer;
    *--end = '\n';
    *--end = '\r';
    // Negating as unsigned also handles the smallest int64, whose magnitude, 9223372036854775808,
    // does not fit the signed type.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char* begin = detail::write_digits_backwards(magnitude, end);
    if (value < 0) *--begin = '-';
    *--begin = ':';
    out.append(begin, static_cast<std::size_t>(buffer + sizeof buffer - begin));
}

void append_null(std::string& out, Version version) {
    if (is_resp3(version)) {
        out.append("_\r\n", 3);
    } else {
        out.append("$-1\r\n", 5);
    }
}

// Differs from append_null only in RESP2, where a missing array has its own form.
void append_null_array(std::string& out, Version version) {
    if (is_resp3(version)) {
        out.append("_\r\n", 3);
    } else {
        out.append("*-1\r\n", 5);
    }
}

void append_array_header(std::string& out, std::uint64_t count) {
    if (count <= kSmallArrayMax) {
        append_slot(out, detail::kSmallArrayHeaders[count]);
    } else {
        append_counted_header(out, '*', count);
    }
}

void append_map_header(std::string& out, std::uint64_t pairs) { append_counted_header(out, '%', pairs); }

void append_push_header(std::string& out, std::uint64_t count) {
    if (count <= kSmallPushMax) {
        append_slot(out, detail::kSmallPushHeaders[count]);
    } else {
        append_counted_header(out, '>', count);
    }
}

void append_double(std::string& out, double value) {
    std::array<char, 32> buffer;
    append_line(out, ',', double_text(value, buffer));
}

void append_double(std::string& out, std::string_view text) { append_line(out, ',', text); }

void append_bulk_double(std::string& out, double value) {
    std::array<char, 32> buffer;
    append_bulk_string(out, double_text(value, buffer));
}

void append_bulk_withscores_chunk(std::string& out, std::span<const MemberScore> pairs) {
    // Chunks are at most kMaxChunkPairs; longer spans are written piecewise.
    while (pairs.size() > kMaxChunkPairs) {
        // The slice is exactly one chunk, so the call recurses no deeper, and pairs keep their
        // order.
        append_bulk_withscores_chunk(out, pairs.first(kMaxChunkPairs));
        pairs = pairs.subspan(kMaxChunkPairs);
    }
    // `texts` points into the buffers and fallbacks, so all three arrays must live until the
    // frames are written.
    std::array<std::array<char, 32>, kMaxChunkPairs> buffers;
    std::array<std::string_view, kMaxChunkPairs> texts;
    std::array<std::string, kMaxChunkPairs> fallbacks;
    std::size_t total = 0;
    bool all_small = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Infinite and NaN scores go through the formatter here, not through the fixed texts of
        // double_text.
        texts[i] = finite_or_infinite_text(pairs[i].score, buffers[i], fallbacks[i]);
        if (pairs[i].member.size() > kSmallBulkMax || texts[i].size() > kSmallBulkMax) {
            all_small = false;
            // Stopping leaves `total` and the later texts incomplete; neither is used once
            // all_small is false.
            break;
        }
        total += detail::small_bulk_frame_size(pairs[i].member.size()) +
                 detail::small_bulk_frame_size(texts[i].size());
    }
    if (all_small) {
        std::size_t old_size = out.size();
        // `total` must equal the frames written below to the byte. Member "a" with score text "1"
        // takes 7 bytes twice, 14 for the pair.
        out.resize(old_size + total);
        char* p = out.data() + old_size;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            p = detail::write_small_bulk_string(p, pairs[i].member);
            p = detail::write_small_bulk_string(p, texts[i]);
        }
        return;
    }
    // Nothing has been written yet, so this path starts from the first pair and formats each score
    // again.
    for (const MemberScore& pair : pairs) {
        std::array<char, 32> buffer;
        std::string fallback;
        append_bulk_string(out, pair.member);
        append_bulk_string(out, finite_or_infinite_text(pair.score, buffer, fallback));
    }
}

// The same measure-then-write scheme for scores that are already text; without per-pair buffers it
// needs no limit on the span's length.
void append_bulk_withscores_text_chunk(std::string& out, std::span<const MemberScoreText> pairs) {
    std::size_t total = 0;
    bool all_small = true;
    for (const MemberScoreText& pair : pairs) {
        if (pair.member.size() > kSmallBulkMax || pair.score_text.size() > kSmallBulkMax) {
            all_small = false;
            break;
        }
        total += detail::small_bulk_frame_size(pair.member.size()) +
                 detail::small_bulk_frame_size(pair.score_text.size());
    }
    if (all_small) {
        std::size_t old_size = out.size();
        out.resize(old_size + total);
        char* p = out.data() + old_size;
        for (const MemberScoreText& pair : pairs) {
            p = detail::write_small_bulk_string(p, pair.member);
            p = detail::write_small_bulk_string(p, pair.score_text);
        }
        return;
    }
    for (const MemberScoreText& pair : pairs) {
        append_bulk_string(out, pair.member);
        append_bulk_string(out, pair.score_text);
    }
}

std::string simple_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    append_simple_string(out, text);
    return out;
}

std::string error(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    append_error(out, text);
    return out;
}

std::string integer(std::int64_t value) {
    std::string out;
    out.reserve(24);
    append_integer(out, value);
    return out;
}

std::string bulk_string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 24);
    append_bulk_string(out, bytes);
    return out;
}

std::string null_bulk_string() { return std::string("$-1\r\n", 5); }

std::string array(std::span<const std::string_view> arguments) {
    // The 24s are an allowance for the array header and each argument's framing; they affect only
    // the reservation, not the bytes written.
    std::size_t total = 24;
    for (std::string_view argument : arguments) total += argument.size() + 24;
    std::string out;
    out.reserve(total);
    append_array_header(out, arguments.size());
    for (std::string_view argument : arguments) append_bulk_string(out, argument);
    return out;
}

}  // namespace skelda::core::resp
