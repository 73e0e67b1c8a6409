#pragma once
// Client-facing texts shared by several command families. Texts of one family live at the top of
// that family's source file; texts the binary protocol sends too come from client_texts.h.

#include <string_view>

#include "foundation/client_texts.h"

namespace skelda::core::reply_text {

inline constexpr std::string_view kWrongType = client_text::kWrongType.line;
inline constexpr std::string_view kOutOfMemory = client_text::kOutOfMemory.line;
inline constexpr std::string_view kReadOnly = client_text::kReadOnly.line;
inline constexpr std::string_view kLoadRefused = client_text::kLoadRefused.line;
inline constexpr std::string_view kInternalDispatch = "ERR internal command dispatch error";
inline constexpr std::string_view kUnknownCommandPrefix = "ERR unknown command '";
inline constexpr std::string_view kNotInteger = client_text::kNotInteger.line;
inline constexpr std::string_view kSyntax = client_text::kSyntax.line;
inline constexpr std::string_view kNotFloat = client_text::kNotFloat.line;
inline constexpr std::string_view kInvalidCursor = "ERR invalid cursor";
inline constexpr std::string_view kNoSuchKey = client_text::kNoSuchKey.line;
inline constexpr std::string_view kDbIndexOutOfRange = "ERR DB index is out of range";
inline constexpr std::string_view kNumkeysNotPositive = "ERR numkeys should be greater than 0";
inline constexpr std::string_view kInvalidExpire = client_text::kInvalidExpire.line;
inline constexpr std::string_view kTransactionNeedsConnection =
    "ERR transaction command requires a live client connection";
inline constexpr std::string_view kValueTooLarge = client_text::kValueTooLarge.line;
// Replies of commands whose subsystem is not part of this build.
inline constexpr std::string_view kNotBuiltPrefix = "ERR command '";
inline constexpr std::string_view kNotBuiltSuffix = "' is not available in this build";

}  // namespace skelda::core::reply_text
