#pragma once
// The payload of one list record in the native snapshot (after the key, which the file writer
// owns): u64 count, then count strings (the decoded elements, head to tail), then, only in a
// section with accelerators, the all-raw byte and, when it is 1, the encoding-enabled byte.
//
// Failure: loading throws snapshot::snapshot_error for a truncated or oversized record and what
// List::assign throws for an element no list can hold; the target list is then unchanged.

#include <cstdint>

#include "persistence/codec/snapshot_codec.h"
#include "persistence/codec/snapshot_format.h"
#include "types/list/list.h"

namespace skelda::core {

inline constexpr const char* kSnapshotListTooLarge = snapshot::kListTooLargeText;

void save_list_payload(const List& list, snapshot::Writer& writer, bool accelerators);

// Replaces the content of `list` by the record's elements; returns their number. `accelerated`
// is set when the elements were taken as raw bodies.
std::uint64_t load_list_payload(snapshot::Reader& reader, bool accelerators_allowed, List& list,
                                bool& accelerated);

}  // namespace skelda::core
