/*
 * Accounts for interpreter memory in two layers that both follow realloc semantics. The meter asks
 * the shared usage record whether growth fits, reallocates, then records the difference; a refusal
 * returns null and leaves a mark. The region puts a linked header before each block, counts
 * through its meter and throws on refusal, so its list can free whatever an abandoned interpreter
 * still holds.
 */
#include "scripting/script_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace skelda::core {

// What a flushed or stopped script gave back leaves the process only because start-up fixes the C
// allocator's mmap threshold (see lock_memory): large blocks are then mappings of their own.
ScriptHeapMeter::ScriptHeapMeter(ScriptHeapUsage& usage, ScriptEngineKind kind) noexcept
    : usage_(usage), kind_(kind) {}

void* ScriptHeapMeter::reallocate(void* block, std::size_t size) noexcept {
    return resize(block, block != nullptr ? malloc_usable_size(block) : 0, size, true);
}

void* ScriptHeapMeter::reallocate_sized(void* block, std::size_t old_size, std::size_t size) noexcept {
    // A null block has nothing counted yet, so any old size stated with it is ignored.
    return resize(block, block != nullptr ? old_size : 0, size, false);
}

void* ScriptHeapMeter::resize(void* block, std::size_t old_size, std::size_t size, bool measured) noexcept {
    if (size == 0) {
        std::free(block);
        usage_.shrank(kind_, old_size);
        return nullptr;
    }
    // Testing the sizes first also keeps the unsigned subtraction from wrapping on a shrink.
    if (size > old_size && !usage_.fits(kind_, size - old_size)) {
        refused_ = true;
        return nullptr;
    }
    void* moved = std::realloc(block, size);
    if (moved == nullptr) {
        // A shrink that the system cannot do in place keeps the block as it is.
        if (size <= old_size) return block;
        refused_ = true;
        return nullptr;
    }
    // The count must use the same measure that a later free subtracts: if a request for 100 bytes
    // yields 104 usable ones, 104 are counted now and 104 come off then.
    const std::size_t new_size = measured ? malloc_usable_size(moved) : size;
    if (new_size >= old_size) {
        usage_.grew(kind_, new_size - old_size);
    } else {
        usage_.shrank(kind_, old_size - new_size);
    }
    return moved;
}

void* ScriptHeapMeter::reallocate_or_throw(void* block, std::size_t size) {
    void* moved = reallocate(block, size);
    // Null for size 0 is a completed free, not a refusal.
    if (moved == nullptr && size != 0) throw ScriptHeapExhausted();
    return moved;
}

void ScriptHeapRegion::link(Header* h) noexcept {
    h->owner = this;
    h->prev = nullptr;
    h->next = head_;
    if (head_ != nullptr) head_->prev = h;
    head_ = h;
}

void ScriptHeapRegion::unlink(Header* h) noexcept {
    if (h->prev != nullptr) {
        h->prev->next = h->next;
    } else {
        head_ = h->next;
    }
    if (h->next != nullptr) h->next->prev = h->prev;
}

void* ScriptHeapRegion::reallocate(void* block, std::size_t size) { return reallocate_in(this, block, size); }

void* ScriptHeapRegion::reallocate_in(ScriptHeapRegion* region, void* block, std::size_t size) {
    Header* old = block != nullptr ? static_cast<Header*>(block) - 1 : nullptr;
    // The owner in the header overrides the argument, so bytes come off the meter that counted
    // them and an untracked block stays untracked.
    if (old != nullptr) region = old->owner;
    const std::size_t old_bytes = old != nullptr ? old->size + sizeof(Header) : 0;
    if (size == 0) {
        if (old == nullptr) return nullptr;
        if (region != nullptr) {
            region->unlink(old);
            region->meter_.uncount(old_bytes);
        }
        std::free(old);
        return nullptr;
    }
    // Adding the header to a larger size would wrap to a tiny allocation.
    if (size > static_cast<std::size_t>(-1) - sizeof(Header)) throw ScriptHeapExhausted();
    const std::size_t new_bytes = size + sizeof(Header);
    if (region != nullptr && new_bytes > old_bytes) {
        const std::uint64_t growth = new_bytes - old_bytes;
        if (!region->meter_.fits(growth)) throw ScriptHeapExhausted();
        const std::uint64_t margin = region->meter_.stop_margin();
        // Only a warning: with growth 200 and margin 1000, room for 200 but not 1200 sets the mark
        // and the allocation still proceeds.
        if (!region->meter_.fits(growth + margin)) region->near_ceiling_ = true;
    }
    // Must precede realloc, which may move the block and leave its neighbours pointing at freed
    // memory.
    if (region != nullptr && old != nullptr) region->unlink(old);
    Header* moved = static_cast<Header*>(std::realloc(old, new_bytes));
    if (moved == nullptr) {
        // A failed realloc leaves the old block intact, so it rejoins the list, with its count
        // unchanged.
        if (region != nullptr && old != nullptr) region->link(old);
        throw ScriptHeapExhausted();
    }
    moved->size = size;
    if (region != nullptr) {
        region->link(moved);
        if (new_bytes >= old_bytes) {
            region->meter_.count(new_bytes - old_bytes);
        } else {
            region->meter_.uncount(old_bytes - new_bytes);
        }
    } else {
        moved->owner = nullptr;
    }
    return moved + 1;
}

void ScriptHeapRegion::release_all() noexcept {
    while (head_ != nullptr) {
        Header* h = head_;
        // The next pointer is read before the free destroys it.
        head_ = h->next;
        meter_.uncount(h->size + sizeof(Header));
        std::free(h);
    }
}

void give_back_script_memory() noexcept { malloc_trim(0); }

}  // namespace skelda::core
