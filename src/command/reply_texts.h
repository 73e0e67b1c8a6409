#pragma once
// Client-facing texts shared by several command families. Texts of one family live at the top of
// that family's source file.

#include <string_view>

namespace skelda::core::reply_text {

inline constexpr std::string_view kWrongType =
    "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kOutOfMemory =
    "OOM command not allowed when used memory exceeds 'maxmemory'.";
inline constexpr std::string_view kReadOnly = "READONLY You can't write against a read-only replica.";
inline constexpr std::string_view kLoadRefused =
    "ERR SKELDA.LOAD is disabled on a running replicated server; use --load at startup";
inline constexpr std::string_view kInternalDispatch = "ERR internal command dispatch error";
inline constexpr std::string_view kUnknownCommandPrefix = "ERR unknown command '";
inline constexpr std::string_view kNotInteger = "ERR value is not an integer or out of range";
inline constexpr std::string_view kSyntax = "ERR syntax error";
inline constexpr std::string_view kNotFloat = "ERR value is not a valid float";
inline constexpr std::string_view kInvalidCursor = "ERR invalid cursor";
inline constexpr std::string_view kNoSuchKey = "ERR no such key";
inline constexpr std::string_view kDbIndexOutOfRange = "ERR DB index is out of range";
inline constexpr std::string_view kNumkeysNotPositive = "ERR numkeys should be greater than 0";
inline constexpr std::string_view kInvalidExpire = "ERR invalid expire time";
inline constexpr std::string_view kTransactionNeedsConnection =
    "ERR transaction command requires a live client connection";
// Where the does-not-fit error sends the client.
inline constexpr std::string_view kEncodedLimitDocs = "https://docs.skelda.dev/limits/encoded-values";
inline constexpr std::string_view kValueTooLargePrefix =
    "ERR value does not fit the 65,535-byte encoded limit; use ";
// Replies of commands whose subsystem is not part of this build.
inline constexpr std::string_view kNotBuiltPrefix = "ERR command '";
inline constexpr std::string_view kNotBuiltSuffix = "' is not available in this build";

}  // namespace skelda::core::reply_text
