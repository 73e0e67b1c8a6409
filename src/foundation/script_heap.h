#pragma once
// What the six script engines' interpreters hold, per engine, for one Store.
//
// Every interpreter allocates through an allocator of the server's own that asks `fits` before it
// grows and reports every change of its blocks here. Two ceilings apply at once:
//   - each engine may hold at most `engine_limit` bytes (--script-memory-bytes), which guards the
//     process when no --maxmemory is set;
//   - with --maxmemory the engines' bytes count against it as data does: the Store's measured
//     usage includes `total()`, and an engine may grow only while data plus every engine's bytes
//     stay within the limit.
// Frees are never refused and are credited at once (an interpreter's heap is not stored data).
//
// Invariant: bytes[e] is the sum of the usable sizes of the blocks engine e holds now.

#include <array>
#include <cstddef>
#include <cstdint>

namespace skelda::core {

enum class ScriptEngineKind : std::uint8_t { lua = 0, luau, wren, tcl, upython, quickjs };

inline constexpr std::size_t kScriptEngineCount = 6;
inline constexpr std::uint64_t kDefaultScriptMemoryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMinScriptMemoryBytes = std::uint64_t{1} << 20;

// The engine names INFO uses, in ScriptEngineKind order.
inline constexpr std::array<const char*, kScriptEngineCount> kScriptEngineNames{
    "lua", "luau", "wren", "tcl", "upython", "quickjs"};

struct ScriptHeapUsage {
    std::array<std::uint64_t, kScriptEngineCount> bytes{};
    std::uint64_t engine_limit = kDefaultScriptMemoryBytes;
    // The --maxmemory ceiling (0: none) and the data usage it is compared with.
    std::uint64_t shared_limit = 0;
    const void* data_user = nullptr;
    std::uint64_t (*data_usage)(const void* user) = nullptr;

    std::uint64_t total() const noexcept {
        std::uint64_t sum = 0;
        for (const std::uint64_t b : bytes) sum += b;
        return sum;
    }

    // Whether engine `kind` may take n more bytes now.
    bool fits(ScriptEngineKind kind, std::uint64_t n) const noexcept {
        const std::uint64_t held = bytes[static_cast<std::size_t>(kind)];
        if (held > engine_limit || engine_limit - held < n) return false;
        if (shared_limit == 0) return true;
        const std::uint64_t used = (data_usage != nullptr ? data_usage(data_user) : 0) + total();
        return used <= shared_limit && shared_limit - used >= n;
    }

    // The most bytes one script's reply may take: no more than an engine may hold, nor than
    // --maxmemory. A reply can repeat one value the script holds any number of times, so what
    // the script holds does not bound it.
    std::uint64_t reply_limit() const noexcept {
        return shared_limit != 0 && shared_limit < engine_limit ? shared_limit : engine_limit;
    }

    // The room an engine that stops its scripts itself keeps free below the ceilings: a quarter
    // of the smaller ceiling.
    std::uint64_t stop_margin() const noexcept {
        const std::uint64_t engine = engine_limit / 4;
        return shared_limit != 0 && shared_limit / 4 < engine ? shared_limit / 4 : engine;
    }

    void grew(ScriptEngineKind kind, std::uint64_t n) noexcept { bytes[static_cast<std::size_t>(kind)] += n; }
    void shrank(ScriptEngineKind kind, std::uint64_t n) noexcept {
        std::uint64_t& held = bytes[static_cast<std::size_t>(kind)];
        held = n > held ? 0 : held - n;
    }
};

}  // namespace skelda::core
