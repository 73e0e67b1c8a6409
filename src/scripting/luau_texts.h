/*
 * Fixed texts for error replies and log lines, kept as compile-time constants. Those starting with
 * ERR or NOSCRIPT already carry their error code; the shorter ones are bare messages without one.
 * Prefixes end exactly where the variable part is to be appended.
 */
#pragma once
// Client and log texts of the Luau engine; the texts every engine shares are in script_commands.h.

#include <string_view>

namespace skelda::core::luau_text {

inline constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'luau.eval' command";
inline constexpr std::string_view kEvalshaArity = "ERR wrong number of arguments for 'luau.evalsha' command";
inline constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'luau.script' command";
inline constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use LUAU.EVAL.";
inline constexpr std::string_view kCannotCompile = "ERR could not compile script";
// Ends in a space, so the compiler's message can follow directly.
inline constexpr std::string_view kCompileErrorPrefix = "ERR Error compiling script (new function): ";
// Memory exhaustion of the Luau allocator outside a script's protected run.
inline constexpr std::string_view kOutOfScriptMemory = "ERR out of memory running script";

inline constexpr std::string_view kUnknownError = "unknown error";
inline constexpr std::string_view kLoadError = "compile error";
inline constexpr std::string_view kScriptError = "script error";
inline constexpr std::string_view kNullBulk = "$-1\r\n";
// The leading @ makes Luau treat the name as a file name, so messages read user_script:3: and not
// [string "..."]:3:.
inline constexpr const char* kChunkName = "@user_script";

inline constexpr std::string_view kCallBadArgument =
    "Lua redis lib command arguments must be strings or integers";
inline constexpr const char* kLogArity = "redis.log() requires two arguments or more.";
inline constexpr const char* kLogLevelNotNumber = "First argument must be a number (log level).";
inline constexpr const char* kRespVersion = "RESP version must be 2 or 3.";

// Leaves its parenthesis open: the level number and the closing parenthesis must come next.
inline constexpr std::string_view kLogPrefix = "skelda-core luau script (level ";

}  // namespace skelda::core::luau_text
