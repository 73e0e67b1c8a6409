#pragma once

// RESP2/RESP3 reply writers. Every reply is built by appending frames to an
// output byte string. The appenders only ever append: they never clear or
// rewrite what the string already holds, so a caller may cut the output back
// to an earlier length after a failure (the out-of-memory unwind does that).
//
// Error texts travel without the leading "-" and the line end; append_error
// adds both. A simple string or an error is one line whatever its text: each
// CR or LF inside it is written as a space, so no text a client sends can end
// a reply early and shift every reply after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace skelda::core {

class EncodedStringView;
struct ReplyReferences;

namespace resp {

// Protocol version of a reply. Only kResp3 selects the RESP3 forms; every
// other value gives the RESP2 form.
enum class Version : std::uint8_t {
    kResp2 = 2,
    kResp3 = 3,
};

inline bool is_resp3(Version version) { return version == Version::kResp3; }

// Texts written for non-finite doubles.
inline constexpr std::string_view kNanText = "nan";
inline constexpr std::string_view kInfText = "inf";
inline constexpr std::string_view kNegInfText = "-inf";

// One {member, score} pair of a WITHSCORES reply chunk (at most 16 per call).
struct MemberScore {
    std::string_view member;
    double score = 0;
};

// One {member, score text} pair (the score already formatted).
struct MemberScoreText {
    std::string_view member;
    std::string_view score_text;
};

inline constexpr std::size_t kMaxChunkPairs = 16;

// Whether a line's text holds a CR or an LF.
inline bool has_line_break(std::string_view text) noexcept {
    bool found = false;
    for (const char c : text) found |= (c == '\r') | (c == '\n');
    return found;
}

// Turns each CR and LF of `size` bytes at `data` into a space. The binary protocol's status and
// error texts go through it too: they reach logs and RESP replies on the other side.
inline void blank_line_breaks(char* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\r' || data[i] == '\n') data[i] = ' ';
    }
}

// ---- appenders -------------------------------------------------------------

void append_error(std::string& out, std::string_view text);
void append_simple_string(std::string& out, std::string_view text);
void append_bulk_string(std::string& out, std::string_view bytes);
// A bulk string of the decoded value, decoded straight into `out`.
void append_bulk_string(std::string& out, const EncodedStringView& view);
// The same frame; when `refs` takes references for `out` and `block` is the page block the
// view's tail lies in, a raw or verbatim tail of kReferencedReplyBytes or more is sent by
// reference (holding the block) instead of being copied.
void append_bulk_string(std::string& out, const EncodedStringView& view, ReplyReferences* refs,
                        const std::shared_ptr<char[]>* block);
void append_integer(std::string& out, std::int64_t value);
// RESP3 "_\r\n"; RESP2 the null bulk string "$-1\r\n".
void append_null(std::string& out, Version version);
// RESP3 "_\r\n"; RESP2 the null array "*-1\r\n".
void append_null_array(std::string& out, Version version);
void append_array_header(std::string& out, std::uint64_t count);
// RESP3 map header; RESP2 handlers write an array header of 2n instead.
void append_map_header(std::string& out, std::uint64_t pairs);
// RESP3 push header ">n" (Pub/Sub frames); small counts come from the table.
void append_push_header(std::string& out, std::uint64_t count);
// RESP3 double frame: ",", the double text, CR LF.
void append_double(std::string& out, double value);
// RESP3 double frame carrying a ready text.
void append_double(std::string& out, std::string_view text);
// RESP2 form of a double: a bulk string of its text.
void append_bulk_double(std::string& out, double value);
// Member then score text as two bulk strings per pair, in order.
void append_bulk_withscores_chunk(std::string& out, std::span<const MemberScore> pairs);
void append_bulk_withscores_text_chunk(std::string& out, std::span<const MemberScoreText> pairs);

// The double text of a reply: "nan", "inf", "-inf", integers within +-2^53
// without point or exponent, otherwise the shortest round-trip text.
// Writes into `buffer` and returns a view of it (or of a static text).
std::string_view double_text(double value, std::array<char, 32>& buffer);

// ---- builders (each returns one frame) ------------------------------------

std::string simple_string(std::string_view text);
std::string error(std::string_view text);
std::string integer(std::int64_t value);
std::string bulk_string(std::string_view bytes);
// Always the RESP2 "$-1\r\n".
std::string null_bulk_string();
// RESP2 array of bulk strings, one per argument.
std::string array(std::span<const std::string_view> arguments);

namespace detail {

// 7-byte slots: header text (type byte, decimal, CR LF) padded with zeros in
// bytes 0..5, text length in byte 6.
using HeaderSlot = std::array<char, 7>;

extern const std::array<HeaderSlot, 65> kSmallBulkHeaders;    // "$0\r\n".."$64\r\n"
extern const std::array<HeaderSlot, 257> kSmallArrayHeaders;  // "*0\r\n".."*256\r\n"
extern const std::array<HeaderSlot, 17> kSmallPushHeaders;    // ">0\r\n"..">16\r\n"

// The 100 digit pairs "00".."99", 200 characters.
extern const char kDigitPairs[201];

// Decimal digits of n ("0" for zero), no sign, no line end.
void append_decimal(std::string& out, std::uint64_t value);

// Writes a bulk string of at most 64 bytes into space the caller reserved;
// returns the position just past it.
char* write_small_bulk_string(char* dest, std::string_view bytes);

// Bytes a small bulk string of `length` (<= 64) occupies, frame included.
inline std::size_t small_bulk_frame_size(std::size_t length) {
    return static_cast<std::size_t>(kSmallBulkHeaders[length][6]) + length + 2;
}

}  // namespace detail
}  // namespace resp
}  // namespace skelda::core
