#pragma once
// The eval, evalsha and script commands that every engine answers: their shared texts, the shape
// of script error replies, the script cache keyed by digest and the three command templates.
//
// Every function here is inline, allocation-free unless it says otherwise, and never throws for
// a client's input: bad input becomes an error reply.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "command/resp_writer.h"
#include "foundation/ascii.h"
#include "scripting/script_keys.h"
#include "scripting/script_memory.h"
#include "scripting/script_sha1.h"

namespace skelda::core::script_shared {

// ---- texts shared by every engine's command contract ---------------------------------------

inline constexpr std::string_view kUnknownScriptSubcommand =
    "ERR Unknown SCRIPT subcommand or wrong number of arguments";
inline constexpr std::string_view kCannotInitialize = "ERR could not initialize scripting engine";
inline constexpr std::string_view kScriptError = "ERR script error";

// The texts that differ from engine to engine.
struct ScriptCommandTexts {
    std::string_view eval_arity;
    std::string_view evalsha_arity;
    std::string_view script_arity;
    std::string_view no_script;
};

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
//            std::span<const std::string_view> argv, std::string& out);
// and may provide
//   bool ready(std::string& out): makes its interpreter before EVALSHA looks at the cache (false
//       after appending the error when it cannot);
//   static constexpr bool kRecompilesKnownBodies = true: EVAL and SCRIPT LOAD compile every body,
//       cached or not, and replace the entry (otherwise a cached body is not compiled again);
//   void flush(): SCRIPT FLUSH empties the cache itself, releasing what compiled forms hold;
//   ScriptCacheCharge& cache_charge(): the compiled forms are byte strings kept outside the
//       interpreter, counted against the engine's memory ceilings (see cache_entry_bytes); an
//       entry that does not fit is refused with the script memory error, and a replaced or
//       flushed one is given back.
// Nested calls never reach an engine, so a cache entry stays in place for the whole of its run.
template <class Engine>
constexpr bool recompiles_known_bodies() {
    if constexpr (requires { Engine::kRecompilesKnownBodies; }) {
        return Engine::kRecompilesKnownBodies;
    } else {
        return false;
    }
}

// What a cache entry of a byte-string compiled form takes: its bytes, its digest and the node.
template <class Compiled>
std::size_t cache_entry_bytes(const Compiled& compiled) {
    return compiled.size() + kDigestHexLength + sizeof(typename ScriptCache<Compiled>::value_type) +
           2 * sizeof(void*);
}

// Files `compiled` under `digest`, replacing an entry there; the cache's end, with the error in
// `out` and nothing filed, when the engine's ceilings cannot hold it.
template <class Engine, class Compiled>
typename ScriptCache<Compiled>::iterator file_compiled(Engine& engine, ScriptCache<Compiled>& cache,
                                                       std::string_view digest, Compiled&& compiled,
                                                       std::string& out) {
    if constexpr (requires { engine.cache_charge(); }) {
        if (!engine.cache_charge().take(cache_entry_bytes(compiled))) {
            resp::append_error(out, kScriptMemoryExceededText);
            return cache.end();
        }
        if (const auto old = cache.find(digest); old != cache.end()) {
            engine.cache_charge().give_back(cache_entry_bytes(old->second));
        }
    }
    return cache.insert_or_assign(std::string(digest), std::move(compiled)).first;
}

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
    auto found = cache.find(digest_view(digest));
    if (recompiles_known_bodies<Engine>() || found == cache.end()) {
        Compiled compiled{};
        if (!engine.compile(args[0], compiled, out)) return;
        // Filed before it runs: a script that fails at run time is still known by digest.
        found = file_compiled(engine, cache, digest_view(digest), std::move(compiled), out);
        if (found == cache.end()) return;
    }
    engine.run(found->second, split.keys, split.argv, out);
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
    if constexpr (requires { engine.ready(out); }) {
        if (!engine.ready(out)) return;
    }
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
        DigestHex digest;
        sha1_hex_into(args[1], digest.data());
        if (recompiles_known_bodies<Engine>() || !cache.contains(digest_view(digest))) {
            Compiled compiled{};
            if (!engine.compile(args[1], compiled, out)) return;
            if (file_compiled(engine, cache, digest_view(digest), std::move(compiled), out) == cache.end()) {
                return;
            }
        }
        resp::append_bulk_string(out, digest_view(digest));
    } else if (equals_ascii_ci(sub, "EXISTS")) {
        resp::append_array_header(out, args.size() - 1);
        std::array<char, kDigestHexLength + 1> scratch;
        for (std::size_t i = 1; i < args.size(); ++i) {
            resp::append_integer(out, cache.contains(lower_digest(args[i], scratch)) ? 1 : 0);
        }
    } else if (equals_ascii_ci(sub, "FLUSH")) {
        if constexpr (requires { engine.cache_charge(); }) engine.cache_charge().give_back_all();
        if constexpr (requires { engine.flush(); }) {
            engine.flush();
        } else {
            cache.clear();
        }
        resp::append_simple_string(out, "OK");
    } else {
        resp::append_error(out, kUnknownScriptSubcommand);
    }
}

// The three commands reach an engine's private compile, run, ready and flush through this.
#define SKELDA_SCRIPT_COMMAND_FRIENDS                                                                   \
    template <class E, class C>                                                                        \
    friend void script_shared::eval_command(E&, script_shared::ScriptCache<C>&,                        \
                                            const script_shared::ScriptCommandTexts&,                  \
                                            std::span<const std::string_view>, std::string&);          \
    template <class E, class C>                                                                        \
    friend void script_shared::eval_sha_command(E&, script_shared::ScriptCache<C>&,                    \
                                                const script_shared::ScriptCommandTexts&,              \
                                                std::span<const std::string_view>, std::string&);      \
    template <class E, class C>                                                                        \
    friend void script_shared::script_command(E&, script_shared::ScriptCache<C>&,                      \
                                              const script_shared::ScriptCommandTexts&,                \
                                              std::span<const std::string_view>, std::string&);        \
    template <class E, class C>                                                                        \
    friend typename script_shared::ScriptCache<C>::iterator script_shared::file_compiled(              \
        E&, script_shared::ScriptCache<C>&, std::string_view, C&&, std::string&);                      \
    template <class E>                                                                                 \
    friend constexpr bool script_shared::recompiles_known_bodies()

// Whether a script command's arguments are a FLUSH (after which an engine gives memory back).
inline bool is_flush(std::span<const std::string_view> args) {
    return !args.empty() && equals_ascii_ci(args[0], "FLUSH");
}

}  // namespace skelda::core::script_shared
