#pragma once
// Client, log and source texts of the Wren engine; the texts every engine shares are in
// script_commands.h and script_nested_call.h.

#include <string_view>

namespace skelda::core::wren_text {

inline constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'wren.eval' command";
inline constexpr std::string_view kEvalshaArity = "ERR wrong number of arguments for 'wren.evalsha' command";
inline constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'wren.script' command";
inline constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use WREN.EVAL.";
inline constexpr std::string_view kCompileErrorPrefix = "ERR Error compiling script: ";
inline constexpr std::string_view kCompileError = "compile error";
// A body whose brackets, strings or comments would reach into the wrapper around it.
inline constexpr std::string_view kBodyOutsideWrapper =
    "script body must keep its brackets, strings and comments closed";
inline constexpr std::string_view kImportRefused = "scripts cannot import modules";
inline constexpr std::string_view kScriptError = "script error";
inline constexpr std::string_view kNullBulk = "$-1\r\n";

inline constexpr std::string_view kCallNotList = "Redis.call/pcall expects a List of arguments";
inline constexpr std::string_view kCallNoArguments = "Please specify at least one argument for a redis call";
inline constexpr std::string_view kCallBadArgument = "redis call arguments must be strings or numbers";
inline constexpr std::string_view kSha1NotString = "Redis.sha1hex expects a String";
inline constexpr std::string_view kReplyTooDeep = "resp return too deep";

inline constexpr std::string_view kLogPrefix = "skelda-core wren script (level ";
inline constexpr std::string_view kPrintPrefix = "skelda-core wren print: ";

// The prelude module "skelda": the class Redis that every script sees. Wren 0.4.0 leaves its
// interpreter pointing at the old stack when a foreign method grows the fiber's stack, so every
// foreign method that needs more slots than its arguments receives them as extra arguments,
// which the calling Wren method has already made room for; the result conversion runs after
// the VM call returns.
inline constexpr const char* kPrelude =
    "class Redis {\n"
    "  foreign static call_(args, scratch1, scratch2)\n"
    "  foreign static pcall_(args, scratch1, scratch2)\n"
    "  static call(args) { call_(args, null, null) }\n"
    "  static pcall(args) { pcall_(args, null, null) }\n"
    "  foreign static sha1hex(s)\n"
    "  foreign static log(level, message)\n"
    "  foreign static keys_(scratch)\n"
    "  foreign static argv_(scratch)\n"
    "  static keys { keys_(null) }\n"
    "  static argv { argv_(null) }\n"
    "  foreign static setReply_(value)\n"
    "  foreign static stash_(fn)\n"
    "  static error(msg) {\n"
    "    var m = {}\n"
    "    m[\"err\"] = msg\n"
    "    return m\n"
    "  }\n"
    "  static status(msg) {\n"
    "    var m = {}\n"
    "    m[\"ok\"] = msg\n"
    "    return m\n"
    "  }\n"
    "}\n";
inline constexpr const char* kImportLine = "import \"skelda\" for Redis\n";

// The wrapper around a body: interpreting it only stashes the outer function; calling that runs
// the body with fresh KEYS and ARGV and hands its value to setReply_.
inline constexpr std::string_view kWrapperHead =
    "Redis.stash_(Fn.new{\nRedis.setReply_((Fn.new{\nvar KEYS = Redis.keys\nvar ARGV = Redis.argv\n";
inline constexpr std::string_view kWrapperTail = "\n}).call())\n})\n";

}  // namespace skelda::core::wren_text
