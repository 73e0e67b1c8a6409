#pragma once
// Client and log texts of the JavaScript engine; the texts every engine shares are in
// script_shared.h.

#include <string_view>

namespace skelda::core::quickjs_text {

inline constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'quickjs.eval' command";
inline constexpr std::string_view kEvalshaArity =
    "ERR wrong number of arguments for 'quickjs.evalsha' command";
inline constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'quickjs.script' command";
inline constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use QUICKJS.EVAL.";
inline constexpr std::string_view kCompileErrorPrefix = "ERR Error compiling script: ";
inline constexpr std::string_view kCannotSerialize = "ERR could not serialize script bytecode";
inline constexpr std::string_view kScriptError = "script error";
inline constexpr std::string_view kReplyTooDeep = "resp return too deep";
// The reply text of a null exception (see exception_message).
inline constexpr const char* kNullException = "out of memory, or the script threw null";
inline constexpr std::string_view kNullBulk = "$-1\r\n";
inline constexpr const char* kFileName = "<quickjs>";

inline constexpr const char* kCallNoArguments = "Please specify at least one argument for a redis call";
inline constexpr const char* kCallBadArgument = "redis call arguments must be strings or numbers";
inline constexpr const char* kSha1NotString = "redis.sha1hex expects a string";

inline constexpr std::string_view kLogPrefix = "skelda-core quickjs script (level ";

inline constexpr std::size_t kMemoryLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kStackLimit = 256 * 1024;

}  // namespace skelda::core::quickjs_text
