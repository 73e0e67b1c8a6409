#pragma once
// The records that packed sorted sets exchange with the Store and the command layer. All plain
// values owned by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/packed/packed_zset_kind.h"

namespace skelda::core {

// One (score, member) input of an add. Under INCR the score is the increment. The member text is
// only read during the call.
struct PackedZSetAddItem {
    double score = 0;
    std::string_view member;
};

struct PackedZSetAddOptions {
    bool nx = false;
    bool xx = false;
    bool gt = false;
    bool lt = false;
    bool incr = false;
};

// A rejected batch (either flag set) has every other field zero or empty.
struct PackedZSetAddResult {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;    // inserted plus re-scored
    std::optional<double> score;  // INCR: the score after the last applied item
    bool invalid_member = false;
    bool invalid_score = false;
};

struct PackedZSetRemoveResult {
    std::uint64_t removed = 0;
    bool invalid_member = false;  // then nothing was removed
};

// A member leaving the set: canonical text and the score widened to double.
struct PackedZSetEntry {
    std::string member;
    double score = 0;
};

struct PackedZSetLookup {
    bool member_valid = false;
    double score = 0;
    bool found = false;
};

struct PackedZSetRankLookup {
    bool member_valid = false;
    std::uint64_t rank = 0;
    bool found = false;
};

struct PackedZSetScanResult {
    std::uint64_t cursor = 0;  // 0: the scan is complete
    std::vector<PackedZSetEntry> entries;
};

struct PackedZSetMemoryStats {
    PackedZSetKind kind = PackedZSetKind::standard;
    std::uint64_t member_count = 0;
    std::uint64_t sorted_entries = 0;
    std::uint64_t unsorted_entries = 0;
    std::uint64_t leaf_capacity = 0;
    std::uint64_t leaf_count = 0;
    std::uint64_t branch_count = 0;
    std::uint64_t tree_height = 0;
    double merge_exponent = 0;
    std::uint64_t merge_threshold = 0;
    bool score_rle = false;
    std::uint64_t compressed_leaf_count = 0;
    std::uint64_t sorted_score_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
};

// The result of a packed ZUNIONSTORE / ZINTERSTORE.
struct PackedZSetStoreResult {
    std::uint64_t count = 0;
    bool invalid_score = false;   // a combined score is NaN or cannot be held by the kind
    bool invalid_member = false;  // a member text cannot be held by the kind
};

}  // namespace skelda::core
