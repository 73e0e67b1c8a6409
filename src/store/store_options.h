#pragma once
// Engine settings of one Store, filled by start-up from the command line, and
// the per-type option records the Store derives from them (each defined with its
// type). Every value of a type points at the one shared record of its keyspace.

#include <cstdint>

#include "foundation/growth.h"
#include "foundation/script_heap.h"
#include "store/core/string_encoding.h"
#include "types/array/array_options.h"
#include "types/hash/hash_options.h"
#include "types/list/list_options.h"
#include "types/packed/packed_zset_kind.h"
#include "types/set/set_options.h"
#include "types/zset/zset_types.h"  // ZSetOptions

namespace skelda::core {

enum class MemberIndexImplementation : std::uint8_t { classic = 0, realtime = 1 };

struct StoreOptions {
    std::uint64_t maxmemory = 0;       // 0: no limit
    std::uint64_t script_memory_bytes = kDefaultScriptMemoryBytes;  // per script engine
    std::uint8_t rank_cache_mode = 0;  // 0 off, 1 exact, 2 block-hint
    bool score_string_cache = false;
    double member_index_growth = kQuarterPowerOfTwo;
    std::uint64_t zset_chunk_bytes = 2097152;
    std::uint64_t hash_chunk_bytes = 2097152;
    bool hash_compaction_knapsack = false;
    std::uint64_t hash_compaction_work_budget = 32;
    std::uint64_t load_factor = 562;
    double packed_zset_merge_exponent = 0.5;
    bool packed_zset_score_rle = true;
    PackedZSetKind zset_implementation = PackedZSetKind::standard;
    std::uint64_t zset_listpack_max_entries = 32;
    std::int64_t hash_listpack_max_entries = -1;  // -1: blob
    std::uint64_t rt_hash_index_bytes = 16777216;
    HashImplementation hash_implementation = HashImplementation::efficient;
    bool real_time = false;
    std::uint64_t list_listpack_max_entries = 32;
    ListImplementation list_implementation = ListImplementation::segmented;
    std::uint64_t list_chunk_bytes = 2097152;
    std::uint64_t set_chunk_bytes = 2097152;
    std::uint64_t set_listpack_max_entries = 32;
    std::uint64_t array_slice_slots = 4096;
    std::uint64_t array_initial_depth = 1;
    std::uint64_t array_chunk_bytes = 2097152;
    double rt_array_arena_growth = 2.0;
    bool realtime_arrays = false;
    StringEncodingOptions string_encoding{};
    double list_max_density = 0.97;
    double list_resize_growth = kQuarterPowerOfTwo;
};

ZSetOptions make_zset_options(const StoreOptions& o);
HashOptions make_hash_options(const StoreOptions& o);
ListOptions make_list_options(const StoreOptions& o);
SetOptions make_set_options(const StoreOptions& o);
ArrayOptions make_array_options(const StoreOptions& o);

}  // namespace skelda::core
