/*
 * Turns command argument text into numbers, score bounds, range options and error lines, and
 * supplies random numbers. Score parsing is layered: a bound strips its "(" and hands on to the
 * parser that knows the infinities, which hands on to the finite decimal parser, where a strict
 * grammar check runs before any conversion. Range parsers write their results into the Command
 * they are given. The random functions share one state per thread.
 */
#include "command/argument_parsers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "command/command.h"

namespace skelda::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Grammar of a finite decimal: -? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool decimal_grammar(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    std::size_t mantissa_digits = 0;
    while (i < n && is_digit(text[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    // Digits on both sides of the point are counted together, so one on either side is enough,
    // while "-" and "." alone fail.
    if (mantissa_digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) return false;
    }
    return i == n;
}

// Handed out by reference so that random_u64 advances it in place. The seed is computed at a
// thread's first use.
std::uint64_t& random_state() {
    thread_local std::uint64_t state = [] {
        auto address = reinterpret_cast<std::uintptr_t>(&random_u64);
        return static_cast<std::uint64_t>((address >> 3) ^ (address << 1) ^ 0x9e3779b97f4a7c15ULL);
    }();
    return state;
}

}  // namespace

void append_echoed_name(std::string& text, std::string_view name) {
    const std::size_t start = text.size();
    text.append(name.substr(0, kMaxEchoedNameBytes));
    // Starts at the old end, so text already in the line is not altered.
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    }
}

std::string wrong_arity(std::string_view name) {
    std::string text;
    // The fixed words take 35 + 9 = 44 bytes, so 48 on top of the cut name avoids a second
    // allocation.
    text.reserve(std::min(name.size(), kMaxEchoedNameBytes) + 48);
    text.append("ERR wrong number of arguments for '");
    append_echoed_name(text, name);
    text.append("' command");
    return text;
}

std::optional<double> parse_score(std::string_view text) {
    // The grammar must come first, because from_chars would also take words such as "inf" and
    // "nan".
    if (text.empty() || !decimal_grammar(text)) return std::nullopt;
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size()) {
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    }
    if (result.ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range covers underflow as well, which is a finite result: decide
    // with strtod on a terminated copy (the grammar is plain C decimal).
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    // "1e400" becomes infinity and is refused; "1e-400" becomes zero or a tiny value and is
    // accepted.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> parse_zset_score(std::string_view text) {
    // The accepted words have three or four letters; other lengths skip the comparisons.
    // "infinity" goes on to parse_score, which refuses it.
    if (text.size() == 3 || text.size() == 4) {
        if (equals_ci(text, "inf") || equals_ci(text, "+inf")) {
            return std::numeric_limits<double>::infinity();
        }
        if (equals_ci(text, "-inf")) return -std::numeric_limits<double>::infinity();
    }
    return parse_score(text);
}

std::optional<ScoreBound> parse_score_bound(std::string_view text) {
    ScoreBound bound;
    // "(5" gives 5 exclusive. A lone "(" leaves empty text, which fails below.
    if (!text.empty() && text.front() == '(') {
        bound.exclusive = true;
        text.remove_prefix(1);
    }
    std::optional<double> value = parse_zset_score(text);
    if (!value) return std::nullopt;
    bound.value = *value;
    return bound;
}

bool parse_range_indexes(Command& command) {
    if (command.args.size() < 3) return false;
    std::optional<std::int64_t> start = parse_i64(command.args[1]);
    std::optional<std::int64_t> stop = parse_i64(command.args[2]);
    if (!start || !stop) return false;
    command.has_index_range = true;
    command.range_start = *start;
    command.range_stop = *stop;
    return true;
}

// The flags passed in describe the command variant; keywords_fixed makes BYSCORE and REV errors.
// Fields set before an error is found stay set, so the command should not be run after one.
std::string_view parse_zrange_options(Command& command, bool by_score, bool reverse, bool keywords_fixed) {
    command.by_score = by_score;
    command.reverse = reverse;
    bool seen_by_score = false;
    bool seen_rev = false;
    bool seen_withscores = false;
    bool seen_limit = false;
    const auto& args = command.args;
    for (std::size_t i = 3; i < args.size(); ++i) {
        std::string_view word = args[i];
        if (equals_ci(word, "BYSCORE")) {
            // by_score may be true from the caller or from an earlier word; either way the keyword
            // is refused.
            if (command.by_score || keywords_fixed || seen_by_score) return kErrorSyntax;
            seen_by_score = true;
            command.by_score = true;
        } else if (equals_ci(word, "REV")) {
            if (keywords_fixed || command.reverse || seen_rev) return kErrorSyntax;
            seen_rev = true;
            command.reverse = true;
        } else if (equals_ci(word, "WITHSCORES")) {
            if (seen_withscores) return kErrorSyntax;
            seen_withscores = true;
            command.withscores = true;
        } else if (equals_ci(word, "LIMIT")) {
            // Two words must follow. With six arguments, LIMIT at index 3 leaves 6 - 3 - 1 = 2 and
            // passes; at index 4 it leaves 1 and fails.
            if (seen_limit || args.size() - i - 1 < 2) return kErrorSyntax;
            seen_limit = true;
            std::optional<std::int64_t> offset = parse_i64(args[i + 1]);
            std::optional<std::int64_t> count = parse_i64(args[i + 2]);
            // Only the offset must not be negative; a negative count is stored as it is.
            if (!offset || !count || *offset < 0) return kErrorNotInteger;
            command.has_limit = true;
            command.limit_offset = *offset;
            command.limit_count = *count;
            i += 2;
        } else {
            return kErrorSyntax;
        }
    }
    // Tested after the loop because BYSCORE may come after LIMIT.
    if (command.has_limit && !command.by_score) return kErrorSyntax;
    // Score ranges keep args[1] and args[2] unparsed here. For index ranges both are read without
    // a size check, so the caller must ensure at least three arguments.
    if (!command.by_score) {
        std::optional<std::int64_t> start = parse_i64(args[1]);
        std::optional<std::int64_t> stop = parse_i64(args[2]);
        if (!start || !stop) return kErrorNotInteger;
        command.has_index_range = true;
        command.range_start = *start;
        command.range_stop = *stop;
    }
    return {};
}

std::string lowercase_ascii(std::string_view text) {
    std::string lower(text.size(), '\0');
    fold_ascii_lower_into(text, lower.data(), lower.size());
    return lower;
}

std::uint64_t random_u64() {
    std::uint64_t& state = random_state();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The multiplication scrambles only the returned value; the stored state stays the plain
    // shifted one.
    return state * 0x2545F4914F6CDD1DULL;
}

std::uint64_t random_bounded(std::uint64_t n) {
    if (n <= 1) return 0;
    // The largest multiple of n that fits. For n = 10, the top six values, ending in 610 to 615,
    // are drawn again, so each remainder is equally likely. No n rejects more than half of the
    // range.
    const std::uint64_t limit = n * (std::numeric_limits<std::uint64_t>::max() / n);
    std::uint64_t value;
    do {
        value = random_u64();
    } while (value >= limit);
    return value % n;
}

}  // namespace skelda::core
