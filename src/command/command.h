#pragma once

// One parsed request. A Command holds views only: `name` and `args` point
// into the caller's argument storage, which must outlive it. parse_command
// resolves the name, checks the argument count of every type and parses the
// few options checked before execution; everything else is checked by the
// command's handler when it runs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command/command_table.h"
#include "command/reply_texts.h"

namespace skelda::core {

struct Command {
    CommandType type = CommandType::kUnknown;
    std::string_view name;                   // as sent, prefix and case kept
    std::span<const std::string_view> args;  // after the name
    bool withscores = false;
    bool has_index_range = false;  // range_start/range_stop parsed from args 1, 2
    std::int64_t range_start = 0;
    std::int64_t range_stop = 0;
    bool by_score = false;
    bool reverse = false;
    bool has_limit = false;
    std::int64_t limit_offset = 0;      // never negative
    std::int64_t limit_count = -1;      // -1 when LIMIT is absent
    bool background = false;            // BGSAVE / SKELDA.BGSAVE form of SAVE
    std::uint64_t first_key_index = 0;  // LMPOP 1, BLMPOP 2
    std::uint64_t key_count = 0;        // LMPOP, BLMPOP, BLPOP, BRPOP
    std::int64_t count = 1;             // COUNT of LMPOP and BLMPOP
    double timeout_seconds = 0;         // blocking list commands, never negative
    bool from_left = true;
    bool to_left = true;
    std::uint8_t implementation = kImplementationDefault;
    PackedZSetKind packed_kind{};  // 0: no packed prefix
};

struct CommandParseResult {
    Command command;
    bool ok = false;
    std::string error;  // without "-" and line end; empty on success
};

// Texts of the parse failures.
inline constexpr std::string_view kErrorEmptyCommand = "ERR empty command";
inline constexpr std::string_view kErrorSyntax = reply_text::kSyntax;
inline constexpr std::string_view kErrorNotInteger = reply_text::kNotInteger;
inline constexpr std::string_view kErrorTimeoutNotFloat = "ERR timeout is not a float or out of range";
inline constexpr std::string_view kErrorTimeoutNegative = "ERR timeout is negative";
inline constexpr std::string_view kErrorNumkeysNotPositive = reply_text::kNumkeysNotPositive;
inline constexpr std::string_view kErrorCountNotPositive = "ERR count should be greater than 0";

// `arguments`: the whole request, command name first. On failure `command`
// is all zero (type 0, no name, no arguments) and only `error` matters.
[[nodiscard]] CommandParseResult parse_command(std::span<const std::string_view> arguments);

}  // namespace skelda::core
