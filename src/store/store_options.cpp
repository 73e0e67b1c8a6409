/*
 * Copies the engine-wide settings into one option record per type. The functions keep no state and
 * check no values, so they can be called in any order. Some settings feed several records:
 * member_index_growth reaches sorted sets, hashes, sets and classic arrays, and string_encoding
 * reaches hashes, lists, sets and arrays. A change to such a field therefore affects several types
 * at once.
 */
#include "store/store_options.h"

namespace skelda::core {

ZSetOptions make_zset_options(const StoreOptions& o) {
    ZSetOptions z;
    z.rank_cache_mode = o.rank_cache_mode;
    z.score_string_cache = o.score_string_cache;
    z.member_index_growth = o.member_index_growth;
    z.chunk_bytes = o.zset_chunk_bytes;
    z.load_factor = o.load_factor;
    // Cached score texts live only in the full form.
    z.listpack_max_entries = o.score_string_cache ? 0 : o.zset_listpack_max_entries;
    return z;
}

HashOptions make_hash_options(const StoreOptions& o) {
    HashOptions h;
    h.member_index_growth = o.member_index_growth;
    h.chunk_bytes = o.hash_chunk_bytes;
    h.compaction_knapsack = o.hash_compaction_knapsack;
    h.string_encoding = o.string_encoding;
    h.compaction_work_budget = o.hash_compaction_work_budget;
    h.listpack_max_entries = o.hash_listpack_max_entries;
    h.rt_index_bytes = o.rt_hash_index_bytes;
    return h;
}

ListOptions make_list_options(const StoreOptions& o) {
    ListOptions l;
    l.implementation = o.list_implementation;
    l.chunk_bytes = o.list_chunk_bytes;
    l.listpack_max_entries = o.list_listpack_max_entries;
    l.max_density = o.list_max_density;
    l.resize_growth = o.list_resize_growth;
    l.string_encoding = o.string_encoding;
    // Set here for each list record, independent of StoreOptions.
    l.compression = StringCompressionMode::allow;
    return l;
}

SetOptions make_set_options(const StoreOptions& o) {
    SetOptions s;
    s.member_index_growth = o.member_index_growth;
    s.chunk_bytes = o.set_chunk_bytes;
    s.string_encoding = o.string_encoding;
    s.listpack_max_entries = o.set_listpack_max_entries;
    return s;
}

ArrayOptions make_array_options(const StoreOptions& o) {
    ArrayOptions a;
    a.implementation = o.realtime_arrays ? ArrayImplementation::realtime : ArrayImplementation::classic;
    a.slice_slots = o.array_slice_slots;
    // The fan-out and the two thresholds below are constants of this function with no counterpart
    // in StoreOptions, and they are the same for both values of realtime_arrays.
    a.directory_fanout = 0;
    a.initial_depth = o.array_initial_depth;
    a.dense_threshold = 0.25;
    a.sparse_threshold = 0.1;
    a.chunk_bytes = o.array_chunk_bytes;
    a.classic_growth = o.member_index_growth;
    a.realtime_growth = o.rt_array_arena_growth;
    a.encoding = o.string_encoding;
    return a;
}

}  // namespace skelda::core
