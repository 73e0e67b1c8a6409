#pragma once
// The error texts that both client protocols send. Each is kept once, as the RESP error line: a
// code word, one space, the message. The binary protocol's ErrorReply carries the same code and
// message as two fields, read from the line with code() and message(), so the two can never
// drift apart. Texts only one protocol sends stay with that protocol.

#include <string_view>

namespace skelda::core {

struct ClientText {
    std::string_view line;  // "CODE message", as a RESP error line without the '-' and CRLF

    constexpr std::string_view code() const noexcept { return line.substr(0, line.find(' ')); }
    constexpr std::string_view message() const noexcept { return line.substr(line.find(' ') + 1); }
};

namespace client_text {

inline constexpr ClientText kWrongType{"WRONGTYPE Operation against a key holding the wrong kind of value"};
inline constexpr ClientText kOutOfMemory{"OOM command not allowed when used memory exceeds 'maxmemory'."};
inline constexpr ClientText kReadOnly{"READONLY You can't write against a read-only replica."};
inline constexpr ClientText kLoadRefused{
    "ERR SKELDA.LOAD is disabled on a running replicated server; use --load at startup"};
inline constexpr ClientText kNotInteger{"ERR value is not an integer or out of range"};
inline constexpr ClientText kNotFloat{"ERR value is not a valid float"};
inline constexpr ClientText kHashNotFloat{"ERR hash value is not a float"};
inline constexpr ClientText kSyntax{"ERR syntax error"};
inline constexpr ClientText kInvalidExpire{"ERR invalid expire time"};
inline constexpr ClientText kInvalidExpireSet{"ERR invalid expire time in 'set' command"};
inline constexpr ClientText kInvalidExpireClaim{"ERR invalid expire time in 'skelda.claim' command"};
inline constexpr ClientText kOffsetOutOfRange{"ERR offset is out of range"};
inline constexpr ClientText kNxIncompatible{"ERR NX and XX, GT or LT options at the same time are not compatible"};
inline constexpr ClientText kGtLtIncompatible{"ERR GT and LT options at the same time are not compatible"};
inline constexpr ClientText kBadMode{"ERR mode must be LINEAR, EXP or STEP"};
inline constexpr ClientText kHashNotInteger{"ERR hash value is not an integer or out of range"};
inline constexpr ClientText kNoSuchKey{"ERR no such key"};
inline constexpr ClientText kIndexOutOfRange{"ERR index out of range"};
inline constexpr ClientText kCountNotPositive{"ERR value is out of range, must be positive"};
inline constexpr ClientText kScoreNaN{"ERR resulting score is not a number (NaN)"};
inline constexpr ClientText kScoreNotRepresentable{"ERR resulting score is not representable"};
inline constexpr ClientText kMinMaxNotFloat{"ERR min or max is not a float"};
// Followed by the member form the packed set requires.
inline constexpr ClientText kInvalidMemberPrefix{"ERR member is not a valid "};
inline constexpr ClientText kBadDensity{"ERR packing density must be in (0, 1]"};
inline constexpr ClientText kScriptUnavailable{"ERR This Redis command is not available"};
inline constexpr ClientText kSnapshotInProgress{"ERR background snapshot already in progress"};
inline constexpr ClientText kSaveFailed{"ERR snapshot save failed"};
inline constexpr ClientText kCannotFork{"ERR cannot fork for background save"};
inline constexpr ClientText kBgsaveHugeTlb{"ERR BGSAVE is unavailable with HugeTLB arenas; use SAVE"};
inline constexpr ClientText kBgsaveNoFork{
    "ERR BGSAVE is unavailable while a transport that cannot survive fork is active; use SAVE"};
inline constexpr ClientText kCannotOpenSnapshot{"ERR cannot open snapshot file for reading"};
// Followed by the loader's reason.
inline constexpr ClientText kLoadFailedPrefix{"ERR snapshot load failed: "};

// The status line of a background save that started (a status, so no code word).
inline constexpr std::string_view kBackgroundStarted = "Background saving started";

// A value or field whose stored form would pass the encoded limit. The line ends with the address
// of the documentation page on the limit, the one place that address is set.
inline constexpr ClientText kValueTooLarge{
    "ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values"};
// The line up to and including "use ", and the address after it.
inline constexpr std::string_view kValueTooLargePrefix =
    kValueTooLarge.line.substr(0, kValueTooLarge.line.rfind(' ') + 1);
inline constexpr std::string_view kEncodedLimitDocs = kValueTooLarge.line.substr(kValueTooLarge.line.rfind(' ') + 1);
static_assert(kEncodedLimitDocs.starts_with("https://"));

}  // namespace client_text
}  // namespace skelda::core
