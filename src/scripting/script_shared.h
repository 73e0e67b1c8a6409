#pragma once
// What every script engine shares: the SHA-1 that keys the script caches, the shape of script
// error replies, the key-count rule of the eval commands, the cache map, the commands that
// scripts may not call, and the nested call through which a script reaches the server.
//
// Every function here is inline, allocation-free unless it says otherwise, and never throws for
// a client's input: bad input becomes an error reply or a false result.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command/command_rows.h"
#include "command/execute.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "foundation/ascii.h"

namespace skelda::core::script_shared {

// ---- texts shared by every engine's command contract ---------------------------------------

inline constexpr std::string_view kNotAnInteger = reply_text::kNotInteger;
inline constexpr std::string_view kNegativeKeys = "ERR Number of keys can't be negative";
inline constexpr std::string_view kTooManyKeys = "ERR Number of keys can't be greater than number of args";
inline constexpr std::string_view kUnknownScriptSubcommand =
    "ERR Unknown SCRIPT subcommand or wrong number of arguments";
inline constexpr std::string_view kCannotInitialize = "ERR could not initialize scripting engine";
inline constexpr std::string_view kScriptError = "ERR script error";
inline constexpr std::string_view kNotAllowedFromScript = "This Redis command is not allowed from script";
inline constexpr std::string_view kNoArguments =
    "Please specify at least one argument for this redis lib call";

// The texts that differ from engine to engine.
struct ScriptCommandTexts {
    std::string_view eval_arity;
    std::string_view evalsha_arity;
    std::string_view script_arity;
    std::string_view no_script;
};

// ---- SHA-1 ----------------------------------------------------------------------------------

// Incremental SHA-1. Invariant: `fill_` < 64 bytes are pending in `block_`; every full block has
// been compressed into `state_`. Allocates nothing.
class Sha1 {
public:
    Sha1() = default;

    void update(const void* data, std::size_t length) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        bit_length_ += static_cast<std::uint64_t>(length) * 8U;
        while (length != 0) {
            const std::size_t take = length < 64 - fill_ ? length : 64 - fill_;
            std::memcpy(block_.data() + fill_, bytes, take);
            fill_ += take;
            bytes += take;
            length -= take;
            if (fill_ == 64) {
                compress(block_.data());
                fill_ = 0;
            }
        }
    }
    void update(std::string_view text) { update(text.data(), text.size()); }

    // Pads, compresses the last block or blocks and writes 40 lower-case hex digits into `out`
    // (no terminator). The object is spent afterwards.
    void finalize_hex(char* out) {
        const std::uint64_t bits = bit_length_;
        block_[fill_++] = 0x80;
        if (fill_ > 56) {
            std::memset(block_.data() + fill_, 0, 64 - fill_);
            compress(block_.data());
            fill_ = 0;
        }
        std::memset(block_.data() + fill_, 0, 56 - fill_);
        for (int i = 0; i < 8; ++i) {
            block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        }
        compress(block_.data());
        static constexpr char kHex[] = "0123456789abcdef";
        for (int w = 0; w < 5; ++w) {
            for (int nibble = 0; nibble < 8; ++nibble) {
                out[w * 8 + nibble] = kHex[(state_[w] >> (28 - 4 * nibble)) & 0xFU];
            }
        }
    }

private:
    static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    // Four rounds of twenty steps without a per-step branch; the schedule is kept in a rolling
    // window of sixteen words.
    void compress(const unsigned char* p) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
                   (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        auto schedule = [&w](int i) -> std::uint32_t {
            if (i < 16) return w[i];
            const std::uint32_t x = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = x;
            return x;
        };
        auto step = [&](std::uint32_t f, std::uint32_t k, std::uint32_t word) {
            const std::uint32_t t = rotl(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999U, schedule(i));
        for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1U, schedule(i));
        for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCU, schedule(i));
        for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6U, schedule(i));
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    std::array<std::uint32_t, 5> state_{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};
    std::array<unsigned char, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t bit_length_ = 0;
};

inline constexpr std::size_t kDigestHexLength = 40;
using DigestHex = std::array<char, kDigestHexLength>;

inline void sha1_hex_into(std::string_view text, char* out) {
    Sha1 sha;
    sha.update(text);
    sha.finalize_hex(out);
}

inline std::string_view digest_view(const DigestHex& digest) { return {digest.data(), digest.size()}; }

// ---- numbers as command arguments ----------------------------------------------------------

// Room for the longest text number_argument_text makes ("-2.2250738585072014e-308" and the like).
inline constexpr std::size_t kNumberTextBytes = 32;

// The text a script's number becomes when it is passed to a server command: an integral value
// below 9.2e18 in magnitude (so inside the signed 64-bit range) as a plain integer, any other
// value in the shortest form that reads back as the same double. No digit the script computed
// is lost, which a fixed precision such as "%.14g" would do. Allocation-free.
inline std::string_view number_argument_text(double value, std::array<char, kNumberTextBytes>& buffer) {
    char* const first = buffer.data();
    char* const last = first + buffer.size();
    std::to_chars_result written{};
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18) {
        written = std::to_chars(first, last, static_cast<long long>(value));
    } else if (std::isnan(value)) {
        return "nan";
    } else {
        written = std::to_chars(first, last, value);
    }
    return {first, static_cast<std::size_t>(written.ptr - first)};
}

// ---- error shaping --------------------------------------------------------------------------

// Every CR and LF becomes a space, so an error text stays one RESP line.
inline void replace_line_breaks(std::string& text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
}

// The reply text for a script's error text: kept when its first word (up to the first space) is
// upper-case letters only, else "ERR " in front; the empty text is "ERR script error".
inline std::string ensure_error_code(std::string_view text) {
    if (text.empty()) return std::string(kScriptError);
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    bool code = !word.empty();
    for (char c : word) code = code && c >= 'A' && c <= 'Z';
    if (code) return std::string(text);
    std::string shaped = "ERR ";
    shaped += text;
    return shaped;
}

// ---- the key-count rule ---------------------------------------------------------------------

struct KeysAndArguments {
    std::span<const std::string_view> keys;
    std::span<const std::string_view> argv;
};

// `args` are the eval command's arguments after the name (body or digest, key count, ...);
// REQUIRES args.size() >= 2. On a bad key count appends its error reply and returns false.
inline bool split_keys(std::span<const std::string_view> args, KeysAndArguments& split, std::string& out) {
    const std::string_view text = args[1];
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) {
        resp::append_error(out, kNotAnInteger);
        return false;
    }
    // Magnitude up to 2^63 so that the most negative value is accepted.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            resp::append_error(out, kNotAnInteger);
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (kLimit - digit) / 10) {
            resp::append_error(out, kNotAnInteger);
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kLimit) {
        resp::append_error(out, kNotAnInteger);
        return false;
    }
    if (negative && magnitude != 0) {
        resp::append_error(out, kNegativeKeys);
        return false;
    }
    const std::size_t after = args.size() - 2;
    if (magnitude > after) {
        resp::append_error(out, kTooManyKeys);
        return false;
    }
    const auto count = static_cast<std::size_t>(magnitude);
    split.keys = args.subspan(2, count);
    split.argv = args.subspan(2 + count);
    return true;
}

// ---- the script cache -----------------------------------------------------------------------

// Looked up by a string_view of the 40-digit digest without building a string.
struct DigestHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Digest (40 lower-case hex digits) to the engine's compiled form. Unbounded; emptied only by
// SCRIPT FLUSH.
template <class Compiled>
using ScriptCache = std::unordered_map<std::string, Compiled, DigestHash, std::equal_to<>>;

// The argument with A to Z folded to lower case, as EVALSHA and SCRIPT EXISTS look digests up.
// Texts longer than a digest can never match, so they fold into `scratch` only up to one byte
// past the digest length (enough to miss).
inline std::string_view lower_digest(std::string_view text, std::array<char, kDigestHexLength + 1>& scratch) {
    return fold_ascii_lower_into(text, scratch.data(), scratch.size());
}

// Engines compare option and type words through this name.
using skelda::core::equals_ascii_ci;

// ---- the command contract -------------------------------------------------------------------

// The eval, evalsha and script commands over an engine's cache. `Engine` provides
//   bool compile(std::string_view body, Compiled& compiled, std::string& out)
//       (appends the compile error reply and returns false on failure), and
//   void run(Compiled& compiled, std::span<const std::string_view> keys,
//            std::span<const std::string_view> argv, std::string& out).
// An engine whose contract differs (a cached form made later, a replaced entry) writes its own.
template <class Engine, class Compiled>
void eval_command(Engine& engine, ScriptCache<Compiled>& cache, const ScriptCommandTexts& texts,
                  std::span<const std::string_view> args, std::string& out) {
    if (args.size() < 2) {
        resp::append_error(out, texts.eval_arity);
        return;
    }
    KeysAndArguments split;
    if (!split_keys(args, split, out)) return;
    DigestHex digest;
    sha1_hex_into(args[0], digest.data());
    if (auto found = cache.find(digest_view(digest)); found != cache.end()) {
        engine.run(found->second, split.keys, split.argv, out);
        return;
    }
    Compiled compiled{};
    if (!engine.compile(args[0], compiled, out)) return;
    engine.run(compiled, split.keys, split.argv, out);
    // Cached whatever the run did: a script that failed at run time is still known by digest.
    cache.try_emplace(std::string(digest_view(digest)), std::move(compiled));
}

template <class Engine, class Compiled>
void eval_sha_command(Engine& engine, ScriptCache<Compiled>& cache, const ScriptCommandTexts& texts,
                      std::span<const std::string_view> args, std::string& out) {
    if (args.size() < 2) {
        resp::append_error(out, texts.evalsha_arity);
        return;
    }
    KeysAndArguments split;
    if (!split_keys(args, split, out)) return;
    std::array<char, kDigestHexLength + 1> scratch;
    const auto found = cache.find(lower_digest(args[0], scratch));
    if (found == cache.end()) {
        resp::append_error(out, texts.no_script);
        return;
    }
    engine.run(found->second, split.keys, split.argv, out);
}

template <class Engine, class Compiled>
void script_command(Engine& engine, ScriptCache<Compiled>& cache, const ScriptCommandTexts& texts,
                    std::span<const std::string_view> args, std::string& out) {
    if (args.empty()) {
        resp::append_error(out, texts.script_arity);
        return;
    }
    const std::string_view sub = args[0];
    if (equals_ascii_ci(sub, "LOAD") && args.size() == 2) {
        Compiled compiled{};
        if (!engine.compile(args[1], compiled, out)) return;
        DigestHex digest;
        sha1_hex_into(args[1], digest.data());
        cache.try_emplace(std::string(digest_view(digest)), std::move(compiled));
        resp::append_bulk_string(out, digest_view(digest));
    } else if (equals_ascii_ci(sub, "EXISTS")) {
        resp::append_array_header(out, args.size() - 1);
        std::array<char, kDigestHexLength + 1> scratch;
        for (std::size_t i = 1; i < args.size(); ++i) {
            resp::append_integer(out, cache.contains(lower_digest(args[i], scratch)) ? 1 : 0);
        }
    } else if (equals_ascii_ci(sub, "FLUSH")) {
        cache.clear();
        resp::append_simple_string(out, "OK");
    } else {
        resp::append_error(out, kUnknownScriptSubcommand);
    }
}

// Whether a script command's arguments are a FLUSH (after which an engine gives memory back).
inline bool is_flush(std::span<const std::string_view> args) {
    return !args.empty() && equals_ascii_ci(args[0], "FLUSH");
}

// ---- nested commands ------------------------------------------------------------------------

// The commands a script may not call: those whose command row lacks the in-scripts flag (the
// connection and transaction commands that need the client's own session, the subscription
// commands, and every script command, so no engine is ever entered twice). Any letter case; no
// allocation.
inline bool command_blocked_in_script(std::string_view name) { return !script_may_call(name); }

// The options of one nested command: RESP2, no connection state, no engines; only the
// dispatch's write hook, read-only flag, server state and the dispatch itself (for PUBLISH).
inline CommandExecutionOptions nested_options(const NestedCommandDispatch& dispatch) {
    CommandExecutionOptions options{};
    options.hook_context = dispatch.write_hook_context;
    options.write_hook = dispatch.write_hook;
    options.read_only = dispatch.read_only;
    options.server = dispatch.server;
    options.nested = dispatch;
    return options;
}

// One engine's buffers for nested commands, reused from call to call. An engine fills `views`
// (pointing into its language's strings, alive for the call), then calls run(); the reply is in
// `reply` until the next call.
// Invariant: `views` and `reply` are only meaningful during one nested call.
class NestedCall {
public:
    explicit NestedCall(const NestedCommandDispatch& dispatch) : dispatch_(dispatch) {}

    std::vector<std::string_view>& begin(std::size_t argument_count) {
        views_.clear();
        if (views_.capacity() < argument_count) views_.reserve(argument_count);
        return views_;
    }

    // Runs the command in `views` (unless its name is blocked: then false and nothing runs).
    bool run(Store& store) {
        if (views_.empty() || command_blocked_in_script(views_[0])) return false;
        // One huge reply must not pin its buffer for the rest of the run.
        if (reply_.capacity() > kKeptReplyBytes) std::string().swap(reply_);
        reply_.clear();
        handle_command_into(store, views_, reply_, nested_options(dispatch_));
        return true;
    }

    const std::string& reply() const { return reply_; }
    const NestedCommandDispatch& dispatch() const { return dispatch_; }

private:
    static constexpr std::size_t kKeptReplyBytes = 1U << 20;

    NestedCommandDispatch dispatch_;
    std::vector<std::string_view> views_;
    std::string reply_;
};

}  // namespace skelda::core::script_shared
