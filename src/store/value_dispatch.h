#pragma once
// The per-type seams of the keyspace: every operation that must know what a
// value slot holds goes through one switch per operation here, so a new value
// type plugs in by filling its case in value_dispatch.cpp.
//
// Strings are kept by the keyspace itself (inline slot plus an arena tail),
// so their cases only do the slot work; arena accounting stays in Keyspace.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/keyspace.h"

namespace skelda::core {

// key_type_name of a type byte that may not name a type (gives "none").
std::string_view value_type_name_or_none(std::uint8_t type);

namespace detail {

// Destroys the value held in `slot`; the slot itself stays.
void destroy_value(KeyType type, KeyObjectSlot& slot) noexcept;

// Moves the value of `from` into `to`; `from` is left holding nothing.
void relocate_value(KeyType type, KeyObjectSlot& to, KeyObjectSlot& from) noexcept;

// Bytes the value holds outside the keyspace's own structures (what the memory
// report adds to its total for the value). Strings: 0, they live in the slot
// and the key arena.
std::uint64_t value_memory_bytes(KeyType type, const KeyObjectSlot& slot) noexcept;

// Dead bytes inside the value that a compaction of it would return.
std::uint64_t value_reclaimable_bytes(KeyType type, const KeyObjectSlot& slot) noexcept;

// Builds an independent copy of the value in `from` into `to` (COPY). Strings
// are copied by the Store through their decoded text and never come here.
// Throws what building the copy throws (MaxMemoryExceeded among them); `to`
// then holds nothing.
void copy_value(KeyType type, const Keyspace& keyspace, const KeyObjectSlot& from, KeyObjectSlot& to);

// The value's hash_heap_allocated_bytes statistic (hashes only; 0 otherwise).
std::uint64_t value_hash_heap_bytes(KeyType type, const KeyObjectSlot& slot) noexcept;

// Compacts the value towards the fill `target` and returns the bytes saved
// (0 when nothing was saved or compaction is suspended while a forked child
// runs); empty for types that have no compaction (strings, arrays).
std::optional<std::uint64_t> optimize_value(KeyType type, KeyObjectSlot& slot, double target);

// Whether the value is a collection that holds no element (deleted with its key).
bool value_is_empty(KeyType type, const KeyObjectSlot& slot) noexcept;

}  // namespace detail
}  // namespace skelda::core
