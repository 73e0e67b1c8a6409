#pragma once
// The allocator every script engine's interpreter allocates through.
//
// A `ScriptHeapMeter` belongs to one engine: it counts the engine's blocks in the Store's
// `ScriptHeapUsage` and refuses growth past either ceiling (see foundation/script_heap.h).
// Engines that fail an allocation gracefully (Lua 5.1, Luau, QuickJS) get a null pointer and
// raise their own out-of-memory error; the meter remembers the refusal so that the reply names
// the script memory limit. Interpreters that would dereference a null pointer (Jim Tcl, Wren) use
// `reallocate_or_throw`, which throws `ScriptHeapExhausted` instead: the engine catches it where
// it entered the interpreter and rebuilds the interpreter, whose state the exception abandoned.
//
// Invariant: the bytes the meter counted are the usable sizes of the blocks it handed out and has
// not taken back; frees and shrinks are never refused.

#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/script_heap.h"

namespace skelda::core {

inline constexpr const char* kScriptMemoryExceededText =
    "OOM script memory limit exceeded (see --script-memory-bytes and --maxmemory)";

// Thrown through an interpreter's own code by `reallocate_or_throw`.
class ScriptHeapExhausted : public std::bad_alloc {
public:
    const char* what() const noexcept override { return kScriptMemoryExceededText; }
};

class ScriptHeapMeter {
public:
    ScriptHeapMeter(ScriptHeapUsage& usage, ScriptEngineKind kind) noexcept;

    // realloc semantics (size 0 frees and returns null); null when the growth is refused or the
    // system has no memory, and then `block` is unchanged.
    void* reallocate(void* block, std::size_t size) noexcept;
    // The same with the old size known to the caller (Lua's allocator protocol).
    void* reallocate_sized(void* block, std::size_t old_size, std::size_t size) noexcept;
    // As reallocate, but a refusal throws ScriptHeapExhausted.
    void* reallocate_or_throw(void* block, std::size_t size);

    // Whether a growth was refused since the last call; clears the mark.
    bool take_refusal() noexcept {
        const bool refused = refused_;
        refused_ = false;
        return refused;
    }
    // Marks a refusal made outside the allocator (a reply past reply_limit).
    void refuse() noexcept { refused_ = true; }
    std::uint64_t bytes() const noexcept { return usage_.bytes[static_cast<std::size_t>(kind_)]; }
    std::uint64_t stop_margin() const noexcept { return usage_.stop_margin(); }
    // The most bytes a script's reply may take (see ScriptHeapUsage::reply_limit); a converter
    // stops adding elements past it and the engine answers the script memory error.
    std::uint64_t reply_limit() const noexcept { return usage_.reply_limit(); }
    // Whether the engine may grow by n bytes now (no mark on refusal).
    bool fits(std::uint64_t n) const noexcept { return usage_.fits(kind_, n); }
    // Counts (or uncounts) a block taken outside reallocate, such as a fixed heap.
    void count(std::uint64_t n) noexcept { usage_.grew(kind_, n); }
    void uncount(std::uint64_t n) noexcept { usage_.shrank(kind_, n); }

private:
    // Counts sizes as the C library's usable sizes (`measured`) or as the engine states them.
    void* resize(void* block, std::size_t old_size, std::size_t size, bool measured) noexcept;
    ScriptHeapUsage& usage_;
    ScriptEngineKind kind_;
    bool refused_ = false;
};

// What an engine keeps outside its interpreter (compiled scripts as byte strings), counted in its
// meter while kept; what is still counted goes back with the engine. Declared after the meter.
class ScriptCacheCharge {
public:
    explicit ScriptCacheCharge(ScriptHeapMeter& meter) noexcept : meter_(meter) {}
    ScriptCacheCharge(const ScriptCacheCharge&) = delete;
    ScriptCacheCharge& operator=(const ScriptCacheCharge&) = delete;
    ~ScriptCacheCharge() { meter_.uncount(bytes_); }

    // Counts n more bytes; false, counting nothing, when the engine's ceilings cannot hold them.
    bool take(std::uint64_t n) noexcept {
        if (!meter_.fits(n)) return false;
        meter_.count(n);
        bytes_ += n;
        return true;
    }
    void give_back(std::uint64_t n) noexcept {
        meter_.uncount(n);
        bytes_ -= n;
    }
    // Everything counted, as a flush of the whole cache gives it back.
    void give_back_all() noexcept { give_back(bytes_); }

private:
    ScriptHeapMeter& meter_;
    std::uint64_t bytes_ = 0;
};

// The heap of an interpreter that cannot fail an allocation (Jim Tcl, Wren). Every block carries
// a header that links it into the region, so that an interpreter abandoned by
// ScriptHeapExhausted (its state half-changed, never to be entered again) is freed whole by
// `release_all` without running any of its own code. Growth is refused (by the throw) at the
// meter's ceilings; `near_ceiling` turns true once less than a quarter of the engine's ceiling
// (see ScriptHeapUsage::stop_margin) is left, so an engine with a periodic check can stop its script before a refusal.
//
// Invariants: every live block of the region is on its list exactly once; the meter counts each
// block's requested size plus its header.
class ScriptHeapRegion {
public:
    explicit ScriptHeapRegion(ScriptHeapMeter& meter) noexcept : meter_(meter) {}
    ~ScriptHeapRegion() { release_all(); }
    ScriptHeapRegion(const ScriptHeapRegion&) = delete;
    ScriptHeapRegion& operator=(const ScriptHeapRegion&) = delete;

    // realloc semantics; a refused growth throws ScriptHeapExhausted and leaves `block` as it is.
    void* reallocate(void* block, std::size_t size);
    // For a process-wide allocator hook: a block goes back to the region that made it; a new
    // block is made in `region`, or untracked when it is null.
    static void* reallocate_in(ScriptHeapRegion* region, void* block, std::size_t size);

    // Frees every block of the region (what an abandoned interpreter still holds).
    void release_all() noexcept;
    // Whether the last growth left less than the stopping margin below a ceiling; clears the mark.
    bool take_near_ceiling() noexcept {
        const bool near = near_ceiling_;
        near_ceiling_ = false;
        return near;
    }
    bool near_ceiling() const noexcept { return near_ceiling_; }
    ScriptHeapMeter& meter() noexcept { return meter_; }

private:
    struct alignas(16) Header {
        ScriptHeapRegion* owner;
        Header* prev;
        Header* next;
        std::size_t size;
    };
    void link(Header* h) noexcept;
    void unlink(Header* h) noexcept;

    ScriptHeapMeter& meter_;
    Header* head_ = nullptr;
    bool near_ceiling_ = false;
};

// Hands the pages of freed interpreter memory back to the system (after a script that hit its
// ceiling, and after a flush), so the process's resident size falls with what the engines hold.
void give_back_script_memory() noexcept;

}  // namespace skelda::core
