// Every option the program knows, with the number of values it takes and
// what it does with them; the loop in options.cpp only finds and calls them.

#include "app/options_endpoints.h"
#include "app/options_parser.h"
#include "app/value_parsers.h"
#include "foundation/byte_size.h"
#include "server/config_rules.h"
#include "server/listeners.h"

#include <algorithm>
#include <array>

namespace skelda::core::detail {

namespace {

// 2147483648, the upper bound quoted in the --zset-chunk-bytes message; the two must change
// together.
constexpr std::uint64_t kMaxChunkBytes32 = std::uint64_t{1} << 31;  // arena offsets are 32-bit
// 4294967296, likewise repeated as a number in the --list-chunk-bytes message.
constexpr std::uint64_t kMaxListChunkBytes = std::uint64_t{1} << 32;
// The largest power of two that 64 bits can hold. A size one byte above it would round up to 2^64,
// which does not fit.
constexpr std::uint64_t kMaxRingBytes = std::uint64_t{1} << 63;  // rounds up to a power of two
// This is 2^24. --use-lz4 stores the value plus one, at most 16777217, which stays below bit 25
// where the kept bits begin.
constexpr std::uint64_t kMaxLz4Threshold = 16777216;
// Covers bits 25 to 30 (0x7E000000). --use-lz4 carries these over and replaces the rest, so the
// threshold has bits 0 to 24 to itself.
constexpr std::uint32_t kEncodingKeptBits = 0x3Fu << 25;  // level code and verbatim bit
// The top bit of kEncodingKeptBits, which is why --use-lz4 does not undo an earlier
// --disable-encoding.
constexpr std::uint32_t kVerbatimBit = 1u << 30;

// A once-only value: a second occurrence is refused with `duplicate`.
bool set_once(OptionParser& p, std::optional<std::string>& slot, std::string_view value,
              std::string_view duplicate) {
    // Presence marks the slot as used, not its content, so an empty value counts as given and a
    // second one is still refused.
    if (slot) return p.fail(duplicate);
    slot = str(value);
    return true;
}

// Ends parsing just as fail does. Options of transports this build lacks have entries of their own
// so that the user reads the reason instead of "unknown option".
bool refuse(OptionParser& p, std::string_view line) { return p.fail(line); }

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// OptionSpec; state reaches them through the parser. Their result tells the loop whether to go on.
// `return flag = true` sets the flag and yields true at once, so those entries cannot fail. The
// second field must match the highest index read from the values, because the loop hands over
// exactly that many.
const std::array kOptions = std::to_array<OptionSpec>({
    // Listeners, TLS, buffers and trust switches.
    {"--listen", 1, " requires ADDRESS:PORT",
     [](OptionParser& p, std::string_view o, Values v) { return add_tcp_listener(p, o, v[0], false); }},
    {"--tcp-listen", 1, " requires ADDRESS:PORT",
     [](OptionParser& p, std::string_view o, Values v) { return add_tcp_listener(p, o, v[0], false); }},
    {"--trusted-listen", 1, " requires ADDRESS:PORT",
     [](OptionParser& p, std::string_view o, Values v) { return add_tcp_listener(p, o, v[0], true); }},
    {"--uds-listen", 1, " requires PATH",
     [](OptionParser& p, std::string_view o, Values v) { return add_uds_listener(p, v[0], o); }},
    {"--unixsocket", 1, "",
     [](OptionParser& p, std::string_view o, Values v) {
         // The single path holds the latest --unixsocket, while the listener list gains an entry
         // for each accepted one. An empty path is stored too, but the call below then refuses it
         // and parsing ends.
         p.cl.config.unix_socket_path = str(v[0]);
         return add_uds_listener(p, v[0], o);
     }},
    {"--bind", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // Stored as text without a check at this point; a repeated --bind replaces the earlier
         // value.
         p.cl.config.bind_address = str(v[0]);
         return true;
     }},
    {"--port", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto port = app::parse_port(v[0]);
         if (!port) return p.fail("invalid port");
         p.cl.config.port = *port;
         return true;
     }},
    {"--tls-cert-file", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         return set_once(p, p.cl.startup.tls_cert_file, v[0], "configure only one TLS certificate file");
     }},
    {"--tls-cert", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         // Shares its slot with --tls-cert-file, so giving both spellings is refused as a second
         // certificate.
         return set_once(p, p.cl.startup.tls_cert_file, v[0], "configure only one TLS certificate file");
     }},
    {"--tls-key-file", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         return set_once(p, p.cl.startup.tls_key_file, v[0], "configure only one TLS private-key file");
     }},
    {"--tls-key", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         // Shares its slot with --tls-key-file. That a key and a certificate come together is
         // checked in complete_configuration, as either may come first.
         return set_once(p, p.cl.startup.tls_key_file, v[0], "configure only one TLS private-key file");
     }},
    {"--auth-file", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         // Goes straight into the server configuration, unlike the TLS paths, since no rule in
         // complete_configuration has to pair it with another option.
         return set_once(p, p.cl.config.auth_file, v[0], "configure only one --auth-file");
     }},
    {"--enable-sbe", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.enable_sbe = true; }},
    {"--no-auth-ring", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.no_auth_ring = true; }},
    {"--no-auth-rdma", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.no_auth_rdma = true; }},
    {"--no-auth-libfabric", 0, "",
     [](OptionParser& p, std::string_view, Values) { return p.cl.config.no_auth_libfabric = true; }},
    {"--no-auth-xlio", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.no_auth_xlio = true; }},
    {"--no-auth-aeron", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.no_auth_aeron = true; }},
    {"--max-output-buffer-mib", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_mib(v[0]);
         if (!bytes) return p.fail("invalid max output buffer MiB");
         p.cl.config.output_high_water = *bytes;
         // The low mark is a quarter of the high one: 67108864 bytes give 16777216. Setting both
         // here keeps the low mark from ending up above the high one.
         p.cl.config.output_low_water = *bytes >> 2;
         return true;
     }},
    {"--initial-output-buffer-kib", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_kib(v[0]);
         if (!bytes) return p.fail("invalid initial output buffer KiB");
         p.cl.config.initial_output_bytes = *bytes;
         return true;
     }},
    {"--client-read-buffer-kib", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_kib(v[0]);
         // Zero is refused in addition to what parse_kib rejects, as a read into a chunk of no
         // bytes could take in no data.
         if (!bytes || *bytes == 0) return p.fail("invalid client read buffer KiB");
         p.cl.config.read_chunk_bytes = *bytes;
         return true;
     }},
    {"--unsolicited-output-buffer-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_positive_size(v[0]);
         if (!bytes) return p.fail("invalid unsolicited output buffer byte count");
         p.cl.config.unsolicited_output_bytes = *bytes;
         return true;
     }},
    {"--transaction-buffer-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_positive_size(v[0]);
         if (!bytes) return p.fail("invalid transaction buffer byte count");
         p.cl.config.transaction_buffer_bytes = *bytes;
         return true;
     }},
    {"--replication-buffer-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_positive_size(v[0]);
         if (!bytes) return p.fail("invalid replication buffer byte count");
         p.cl.config.replication_buffer_bytes = *bytes;
         return true;
     }},
    {"--cpu", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto cpu = app::parse_i32_decimal(v[0]);
         // The parser also admits negative numbers, which --lz4-compress-level relies on, so the
         // sign is tested here. Whether the machine has such a CPU is not checked at this point.
         if (!cpu || *cpu < 0) return p.fail("invalid --cpu value: " + str(v[0]));
         p.cl.config.cpu = *cpu;
         return true;
     }},
    {"--numa", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // Kept as text; parsing gives it no meaning. A later --numa replaces it.
         p.cl.startup.numa_target = str(v[0]);
         return true;
     }},
    {"--numa-arena", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.numa_arena = true; }},

    // Engine and data types.
    {"--maxmemory", 1, " requires a byte count",
     [](OptionParser& p, std::string_view, Values v) {
         // Zero is accepted in this exact spelling alone. Another text that parses to zero falls
         // through to the test below and is refused.
         if (v[0] == "0") {
             p.cl.store.maxmemory = 0;
             return true;
         }
         auto bytes = parse_byte_size(v[0]);
         if (!bytes || *bytes == 0) return p.fail("invalid --maxmemory byte count");
         p.cl.store.maxmemory = *bytes;
         return true;
     }},
    {"--script-memory-bytes", 1, " requires a byte count",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = parse_byte_size(v[0]);
         // The message spells the minimum as 1mb, so it has to be edited along with
         // kMinScriptMemoryBytes.
         if (!bytes || *bytes < kMinScriptMemoryBytes) {
             return p.fail("invalid --script-memory-bytes byte count (at least 1mb)");
         }
         p.cl.store.script_memory_bytes = *bytes;
         return true;
     }},
    {"--simd", 1, " requires a model",
     [](OptionParser& p, std::string_view, Values v) {
         // Any text is accepted here, and a later --simd replaces an earlier one.
         p.cl.startup.simd_model = str(v[0]);
         return true;
     }},
    {"--rank-cache", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         // --rank-cache, --no-rank-cache and --rank-cache-mode write the same field, so the last
         // one on the line wins.
         p.cl.store.rank_cache_mode = 1;
         return true;
     }},
    {"--no-rank-cache", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         p.cl.store.rank_cache_mode = 0;
         return true;
     }},
    {"--rank-cache-mode", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto mode = app::parse_rank_cache_mode(v[0]);
         if (!mode) return p.fail("invalid rank cache mode");
         p.cl.store.rank_cache_mode = *mode;
         return true;
     }},
    {"--score-string-cache", 0, "",
     [](OptionParser& p, std::string_view, Values) { return p.cl.store.score_string_cache = true; }},
    {"--no-score-string-cache", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         // Assigned in a statement of its own: returning the assignment would yield false, which
         // the loop takes for a failure without a message.
         p.cl.store.score_string_cache = false;
         return true;
     }},
    {"--member-index-growth", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto growth = app::parse_growth(v[0]);
         // A growth factor of 1 would leave the size as it was, so factors must lie above it.
         if (!growth) return p.fail("--member-index-growth must be > 1");
         p.cl.store.member_index_growth = *growth;
         return true;
     }},
    {"--load-factor", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto target = app::parse_u64_decimal(v[0]);
         // parse_u64_decimal reports zero as a valid number, so the positive rule needs this
         // second test.
         if (!target || *target == 0) return p.fail("--load-factor must be a positive integer");
         p.cl.store.load_factor = *target;
         return true;
     }},
    {"--zset-implementation", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto kind = parse_zset_implementation(v[0]);
         if (!kind) {
             return p.fail("--zset-implementation must be standard or one of "
                           "packed-{int32,int64,uuid}-{float32,float64}");
         }
         // The parser's result is cast, not mapped, so its numbers and the enumerators of
         // PackedZSetKind must stay in step.
         p.cl.store.zset_implementation = static_cast<PackedZSetKind>(*kind);
         return true;
     }},
    {"--packed-zset-merge-exponent", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto exponent = app::parse_closed_unit_interval(v[0]);
         // Both ends are allowed, so 0 and 1 are valid exponents.
         if (!exponent) return p.fail("--packed-zset-merge-exponent must be between 0 and 1 inclusive");
         p.cl.store.packed_zset_merge_exponent = *exponent;
         return true;
     }},
    {"--packed-zset-score-rle", 0, "",
     [](OptionParser& p, std::string_view, Values) { return p.cl.store.packed_zset_score_rle = true; }},
    {"--no-packed-zset-score-rle", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         p.cl.store.packed_zset_score_rle = false;
         return true;
     }},
    {"--block-shrink", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // The spellings are matched exactly, so "ON" is refused. The optional it fills keeps an
         // explicit "off" apart from the option not being given.
         if (v[0] == "on" || v[0] == "1" || v[0] == "true") {
             p.cl.startup.block_shrink = true;
         } else if (v[0] == "off" || v[0] == "0" || v[0] == "false") {
             p.cl.startup.block_shrink = false;
         } else {
             return p.fail("--block-shrink must be on or off");
         }
         return true;
     }},
    {"--zset-chunk-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // The second argument is the smallest size accepted, which both messages below repeat as
         // a number.
         auto bytes = app::parse_chunk_bytes(v[0], 65536);
         if (!bytes) return p.fail("--zset-chunk-bytes must be a power of two >= 65536 bytes");
         // Offsets into a sorted set's member arena are 32-bit: a larger chunk
         // would let them wrap.
         if (*bytes > kMaxChunkBytes32) {
             return p.fail("--zset-chunk-bytes must be a power of two >= 65536 and <= 2147483648 bytes");
         }
         p.cl.store.zset_chunk_bytes = *bytes;
         return true;
     }},
    {"--hash-chunk-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // The minimum here is 131072, twice that of the sorted-set, list and array chunks, and no
         // upper bound is added on top of the parser's own rules.
         auto bytes = app::parse_chunk_bytes(v[0], 131072);
         if (!bytes) return p.fail("--hash-chunk-bytes must be a power of two >= 131072 bytes");
         p.cl.store.hash_chunk_bytes = *bytes;
         return true;
     }},
    {"--hash-compaction-knapsack", 0, "",
     [](OptionParser& p, std::string_view, Values) { return p.cl.store.hash_compaction_knapsack = true; }},
    {"--no-hash-compaction-knapsack", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         p.cl.store.hash_compaction_knapsack = false;
         return true;
     }},
    {"--hash-compaction-work-budget", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto budget = app::parse_positive_size(v[0]);
         // The parser excludes zero and this line adds the upper bound; 1048576 itself is still
         // accepted.
         if (!budget || *budget > 1048576) return p.fail("--hash-compaction-work-budget must be in [1, 1048576]");
         p.cl.store.hash_compaction_work_budget = *budget;
         return true;
     }},
    {"--hash-listpack-max-entries", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // "blob" becomes the largest 64-bit value, 18446744073709551615, so it acts as a limit
         // that no entry count goes beyond. Both branches are optionals, so the check below serves
         // words and numbers alike.
         std::optional<std::uint64_t> limit =
             v[0] == "blob" ? std::optional<std::uint64_t>(~std::uint64_t{0}) : app::parse_u64_decimal(v[0]);
         if (!limit) return p.fail("--hash-listpack-max-entries must be a non-negative integer or blob");
         p.cl.store.hash_listpack_max_entries =
             static_cast<decltype(p.cl.store.hash_listpack_max_entries)>(*limit);
         return true;
     }},
    {"--hash-implementation", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto impl = app::parse_hash_implementation(v[0]);
         if (!impl) return p.fail("--hash-implementation must be efficient or rt");
         // Cast directly, so the numbers parse_hash_implementation returns must match the
         // HashImplementation enumerators.
         p.cl.store.hash_implementation = static_cast<HashImplementation>(*impl);
         return true;
     }},
    {"--rt-hash-index-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = parse_byte_size(v[0]);
         if (!bytes || *bytes == 0) return p.fail("invalid RT hash index arena size");
         p.cl.store.rt_hash_index_bytes = *bytes;
         return true;
     }},
    {"--real-time", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         // Sets two fields, one of them shared with --hash-implementation. Order therefore
         // matters: a later --hash-implementation efficient changes the hash kind back but leaves
         // real_time true.
         p.cl.store.hash_implementation = HashImplementation::rt;
         p.cl.store.real_time = true;
         return true;
     }},
    {"--list-implementation", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto impl = app::parse_list_implementation(v[0]);
         if (!impl) return p.fail("--list-implementation must be pma or segmented");
         // As with the hash option, the parser's numbers must match the enumerators of
         // ListImplementation.
         p.cl.store.list_implementation = static_cast<ListImplementation>(*impl);
         return true;
     }},
    {"--list-chunk-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_chunk_bytes(v[0], 65536);
         // The optional is tested first, so it is dereferenced just when it holds a value. One
         // message covers both refusals, and 4294967296 itself is accepted.
         if (!bytes || *bytes > kMaxListChunkBytes) {
             return p.fail("--list-chunk-bytes must be a power of two >= 65536 and <= 4294967296 bytes");
         }
         p.cl.store.list_chunk_bytes = *bytes;
         return true;
     }},
    {"--list-max-density", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto density = app::parse_density(v[0]);
         // The range is open at 0 and closed at 1: a density of 0 would allow no elements at all,
         // while 1 means completely full.
         if (!density) return p.fail("--list-max-density must be in (0, 1]");
         p.cl.store.list_max_density = *density;
         return true;
     }},
    {"--list-resize-growth", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto growth = app::parse_growth(v[0]);
         if (!growth) return p.fail("--list-resize-growth must be > 1");
         p.cl.store.list_resize_growth = *growth;
         return true;
     }},
    {"--array-slice-slots", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto slots = app::parse_nonnegative_size(v[0]);
         // A power of two has one bit set, so clearing its lowest bit leaves zero: 64 & 63 is 0,
         // but 48 & 47 is 32 and is refused. The test for less than 2 also catches 0, which the
         // bit test alone would let through, and 1.
         if (!slots || *slots < 2 || (*slots & (*slots - 1)) != 0) {
             return p.fail("--array-slice-slots must be a power of two >= 2");
         }
         p.cl.store.array_slice_slots = *slots;
         return true;
     }},
    {"--array-initial-depth", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto depth = app::parse_nonnegative_size(v[0]);
         // Both ends are accepted, so depths 1 and 16 are valid while 0 and 17 are refused.
         if (!depth || *depth < 1 || *depth > 16) return p.fail("--array-initial-depth must be in [1, 16]");
         p.cl.store.array_initial_depth = *depth;
         return true;
     }},
    {"--array-chunk-bytes", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = app::parse_chunk_bytes(v[0], 65536);
         if (!bytes) return p.fail("--array-chunk-bytes must be a power of two >= 65536 bytes");
         p.cl.store.array_chunk_bytes = *bytes;
         return true;
     }},
    {"--rt-array-arena-growth", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto growth = app::parse_growth(v[0]);
         if (!growth) return p.fail("--rt-array-arena-growth must be > 1");
         p.cl.store.rt_array_arena_growth = *growth;
         return true;
     }},
    {"--realtime-arrays", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.store.realtime_arrays = true; }},
    {"--disable-encoding", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         // Or-ing the bit in leaves a threshold or level set by earlier options in place.
         p.cl.store.string_encoding.bits |= kVerbatimBit;
         return true;
     }},
    {"--use-lz4", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto n = app::parse_nonnegative_size(v[0]);
         if (!n) return p.fail("--use-lz4 must be a non-negative integer");
         // Stores n + 1, so that 0 stays distinct from every given threshold: --use-lz4 0 stores 1
         // and --use-lz4 1024 stores 1025. Clamping comes before the addition, so a huge n cannot
         // overflow; 20000000 is cut to 16777216 and stored as 16777217.
         const auto threshold = static_cast<std::uint32_t>(std::min(*n, kMaxLz4Threshold) + 1);
         auto& bits = p.cl.store.string_encoding.bits;
         // The old threshold is masked out before the new one goes in; without the mask a repeated
         // --use-lz4 would mix the bits of both values.
         bits = (bits & kEncodingKeptBits) | threshold;
         return true;
     }},
    {"--lz4-compress-level", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         auto level = app::parse_i32_decimal(v[0]);
         // Three separate ranges: 1 and 2 fall in a gap and are refused, as are 13 and -9.
         const bool valid = level && (*level == 0 || (*level >= 3 && *level <= 12) ||
                                      (*level >= -8 && *level <= -1));
         if (!valid) return p.fail("--lz4-compress-level must be 0, 3..12, or -1..-8");
         // The level lies within the bits --use-lz4 keeps, so a --use-lz4 later on the line does
         // not reset it.
         p.cl.store.string_encoding.set_lz4_compress_level(*level);
         return true;
     }},
    {"--arena-hugetlb", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.startup.arena_hugetlb = true; }},
    {"--load", 1, "",
     [](OptionParser& p, std::string_view, Values v) {
         // Nothing is loaded while parsing. check_kafka also looks at whether this path is
         // present.
         p.cl.startup.snapshot_path = str(v[0]);
         return true;
     }},

    // Polled targets, upstream sources and the transports of other builds.
    {"--ring", 2, " requires PATH and SIZE",
     [](OptionParser& p, std::string_view, Values v) {
         // The path is the first value and the size the second; the size is parsed first so that a
         // bad one adds no target.
         auto size = parse_byte_size(v[1]);
         // The ring's regions are the size rounded up to a power of two,
         // which must itself fit in 64 bits.
         if (!size || *size == 0 || *size > kMaxRingBytes) return p.fail("invalid --ring size: " + str(v[1]));
         // The option may be repeated, adding targets in command-line order. The size is stored as
         // given, not rounded up.
         p.cl.config.polled_targets.emplace_back(RingConfig{str(v[0]), *size});
         return true;
     }},
    {"--ring-hugetlb", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.config.ring_hugetlb = true; }},
    {"--pubsub-listener-ring", 1, " requires PATH",
     [](OptionParser& p, std::string_view, Values v) {
         // The ring, UDS and TCP variants share this one optional, so a second listener is refused
         // even when it uses a different transport.
         if (p.cl.config.pubsub_listener) return p.fail("configure only one Pub/Sub listener");
         p.cl.config.pubsub_listener = PubSubListenerRingConfig{str(v[0])};
         return true;
     }},
    {"--pubsub-listener-uds", 1, " requires PATH",
     [](OptionParser& p, std::string_view, Values v) {
         if (p.cl.config.pubsub_listener) return p.fail("configure only one Pub/Sub listener");
         p.cl.config.pubsub_listener = PubSubListenerUdsConfig{str(v[0])};
         return true;
     }},
    {"--pubsub-listener-tcp", 2, " requires HOST and PORT",
     [](OptionParser& p, std::string_view, Values v) {
         if (p.cl.config.pubsub_listener) return p.fail("configure only one Pub/Sub listener");
         // The port is parsed before the slot is filled, so a bad port leaves no listener behind.
         auto port = app::parse_port(v[1]);
         if (!port) return p.fail("invalid --pubsub-listener-tcp port: " + str(v[1]));
         p.cl.config.pubsub_listener = PubSubListenerTcpConfig{str(v[0]), *port};
         return true;
     }},
    {"--pubsub-listener-rdma", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         return refuse(p, "--pubsub-listener-rdma is unavailable in this build "
                          "(requires SBE, Linux, libibverbs, and librdmacm)");
     }},
    {"--pubsub-listener-pattern", 1, " requires GLOB",
     [](OptionParser& p, std::string_view, Values v) {
         p.cl.config.pubsub_listener_pattern = str(v[0]);
         // The flag records that the option was typed, which check_upstream_endpoints needs to
         // demand a transport once the whole line is known.
         p.cl.startup.pubsub_pattern_given = true;
         return true;
     }},
    {"--replica-ring", 1, " requires PATH",
     [](OptionParser& p, std::string_view, Values v) {
         // The replica sources follow the same rule as the Pub/Sub listeners: one slot for ring,
         // UDS and TCP, and the first one given is never replaced.
         if (p.cl.config.replica_source) return p.fail("configure only one replica source");
         p.cl.config.replica_source = ReplicaRingConfig{str(v[0])};
         return true;
     }},
    {"--replica-uds", 1, " requires PATH",
     [](OptionParser& p, std::string_view, Values v) {
         if (p.cl.config.replica_source) return p.fail("configure only one replica source");
         p.cl.config.replica_source = ReplicaUdsConfig{str(v[0])};
         return true;
     }},
    {"--replica-tcp", 2, " requires HOST and PORT",
     [](OptionParser& p, std::string_view, Values v) {
         if (p.cl.config.replica_source) return p.fail("configure only one replica source");
         auto port = app::parse_port(v[1]);
         if (!port) return p.fail("invalid --replica-tcp port: " + str(v[1]));
         // TLS is left absent because the options for it may still follow; complete_configuration
         // fills it in from them and from the host.
         p.cl.config.replica_source = ReplicaTcpConfig{str(v[0]), *port, std::nullopt};
         return true;
     }},
    {"--replica-rdma", 0, "",
     [](OptionParser& p, std::string_view, Values) { return refuse(p, "--replica-rdma is unavailable in this build"); }},
    {"--replica-auth-user", 1, " requires a username",
     [](OptionParser& p, std::string_view, Values v) {
         // The user name and the password file are accepted in either order;
         // complete_configuration refuses one without the other.
         return set_once(p, p.cl.startup.replica_auth_user, v[0], "configure only one replica auth user");
     }},
    {"--replica-auth-password-file", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         // Keeps the path alone. The file is opened in complete_configuration, so parsing never
         // holds the secret.
         return set_once(p, p.cl.startup.replica_password_file, v[0], "configure only one replica password file");
     }},
    {"--replica-tls", 0, "", [](OptionParser& p, std::string_view, Values) { return p.cl.startup.replica_tls_requested = true; }},
    {"--replica-tls-ca-file", 1, " requires a path",
     [](OptionParser& p, std::string_view, Values v) {
         // Naming a CA file implies --replica-tls, so the option is also held to the rule that
         // replica TLS needs --replica-tcp.
         p.cl.startup.replica_tls_requested = true;
         return set_once(p, p.cl.startup.replica_tls_ca_file, v[0], "configure only one replica TLS CA file");
     }},
    {"--replica-tls-server-name", 1, " requires a name",
     [](OptionParser& p, std::string_view, Values v) {
         // A server name implies --replica-tls in the same way.
         p.cl.startup.replica_tls_requested = true;
         return set_once(p, p.cl.startup.replica_tls_server_name, v[0],
                         "configure only one replica TLS server name");
     }},
    {"--kafka", 1, " requires a connection string",
     [](OptionParser& p, std::string_view, Values v) {
         // Recorded without looking into the string; check_kafka decides what becomes of the
         // request after parsing.
         return set_once(p, p.cl.startup.kafka_connection, v[0], "configure only one --kafka source");
     }},
    {"--kafka-time-buffer", 1, " requires seconds",
     [](OptionParser& p, std::string_view, Values v) {
         auto seconds = app::parse_nonnegative_seconds(v[0]);
         if (!seconds) return p.fail("--kafka-time-buffer must be a non-negative integer number of seconds");
         // Zero is a valid value and still counts as given, since the field is an optional.
         p.cl.startup.kafka_time_buffer_seconds = *seconds;
         return true;
     }},
    {"--kafka-ack-mode", 1, " requires queued or broker",
     [](OptionParser& p, std::string_view, Values v) {
         // The field stays absent unless the option is used, so check_kafka can tell an explicit
         // "queued" from no choice.
         if (v[0] == "queued") {
             p.cl.startup.kafka_ack_mode = KafkaAckMode::queued;
         } else if (v[0] == "broker") {
             p.cl.startup.kafka_ack_mode = KafkaAckMode::broker;
         } else {
             return p.fail("--kafka-ack-mode must be queued or broker");
         }
         return true;
     }},
    {"--kafka-pending-bytes", 1, " requires a byte count",
     [](OptionParser& p, std::string_view, Values v) {
         auto bytes = parse_byte_size(v[0]);
         if (!bytes || *bytes == 0) return p.fail("invalid --kafka-pending-bytes byte count");
         p.cl.startup.kafka_pending_bytes = *bytes;
         // Needed because the byte count starts at 16777216: a user typing that same number could
         // not be told from the default by value.
         p.cl.startup.kafka_pending_bytes_given = true;
         return true;
     }},
    {"--efa-heartbeat-timeout-ms", 1, " requires milliseconds",
     [](OptionParser& p, std::string_view, Values v) {
         auto ms = app::parse_u64_decimal(v[0]);
         // 4294967295 is the largest 32-bit value, so the cast below cannot cut anything off. Zero
         // is accepted.
         if (!ms || *ms > 4294967295ULL) return p.fail("invalid --efa-heartbeat-timeout-ms value");
         p.cl.config.efa_heartbeat_timeout_ms = static_cast<std::uint32_t>(*ms);
         return true;
     }},
    {"--exasock", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         return refuse(p, "--exasock is unavailable in this build (configure with "
                          "-DSKELDA_CORE_ENABLE_EXASOCK=ON and an installed ExaSock SDK)");
     }},
    {"--xlio", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         return refuse(p, "--xlio is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_XLIO=ON)");
     }},
    {"--rdma", 0, "",
     [](OptionParser& p, std::string_view, Values) {
         return refuse(p, "--rdma is unavailable in this build (requires Linux, libibverbs, and librdmacm; "
                          "-DSKELDA_CORE_ENABLE_RDMA=ON)");
     }},
    {"--efa", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         // The message is built from the name as typed, so the libfabric entries can share one
         // wording.
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)");
     }},
    {"--libfabric", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)");
     }},
    {"--libfabric-force-send", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)");
     }},
    {"--aeron-dir", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         // Declared with no values although a directory might follow: the refusal ends parsing, so
         // a following argument is never looked up.
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)");
     }},
    {"--aeron-ipc", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)");
     }},
    {"--aeron-udp", 0, "",
     [](OptionParser& p, std::string_view o, Values) {
         return refuse(p, str(o) + " is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)");
     }},
});

}  // namespace

// Scans the table in order and compares whole names, so "--port=1" or a shortened name finds
// nothing and is reported as unknown. The pointer refers to the static table and stays valid while
// the program runs; the caller does not own it.
const OptionSpec* find_option(std::string_view name) {
    for (const auto& spec : kOptions) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace skelda::core::detail
