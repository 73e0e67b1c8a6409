// INFO: a four-section report of configuration, replication role, memory use (the data's and the
// connections') and background saves, built anew from the Store and the server's state on every
// call.

#include "command/info.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "command/handler_context.h"
#include "command/server_state.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// Each header carries its own CRLF and is appended as it stands; the lines below it go through
// line().
constexpr std::string_view kServerHeader = "# Server\r\n";
constexpr std::string_view kReplicationHeader = "# Replication\r\n";
constexpr std::string_view kMemoryHeader = "# Memory\r\n";
constexpr std::string_view kPersistenceHeader = "# Persistence\r\n";
// Callers pass the name with its colon, since nothing is added between name and value. The value
// is copied verbatim, so a CR or LF inside it would split the line; free text has to pass through
// single_line first.
void line(std::string& text, std::string_view name, std::string_view value) {
    text.append(name);
    text.append(value);
    text.append("\r\n");
}

// The string made by to_string lives until the inner call returns, which is long enough for the
// view taken of it.
void line(std::string& text, std::string_view name, std::uint64_t value) {
    line(text, name, std::to_string(value));
}

// Kept apart from line() because a negative std::int64_t passed there would convert silently to
// unsigned: -1 would print as 18446744073709551615.
void signed_line(std::string& text, std::string_view name, std::int64_t value) {
    line(text, name, std::to_string(value));
}

// Reads the first two numbers of statm, total and resident, which Linux counts in pages, and turns
// the second into bytes: 2500 resident pages of 4096 bytes give 10240000. Any failure yields 0, so
// the report is still built where /proc is absent.
std::uint64_t resident_set_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) {
        return 0;
    }
    long total = 0;
    long resident = 0;
    const int read = std::fscanf(file, "%ld %ld", &total, &resident);
    std::fclose(file);
    if (read != 2 || resident < 0) {
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; without the fallback the cast would turn that into a huge
    // factor.
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Writes each of the 16 id bytes as two lowercase digits, high half first, so 0xA7 becomes "a7"
// and the result has 32 characters. The unsigned cast keeps byte >> 4 within 0 to 15, the bounds
// of the digit table.
std::string hex_id(const Store& store) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto byte = static_cast<unsigned char>(store.replication_id().bytes[i]);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

// Works on a copy because the line breaks are overwritten in place; the caller's text stays as it
// was and the length doesn't change.
std::string single_line(std::string_view text) {
    std::string result(text);
    resp::blank_line_breaks(result.data(), result.size());
    return result;
}

void append_server_section(std::string& text, const StoreOptions& options) {
    text.append(kServerHeader);
    text.append("redis_version:7.4.0\r\n");
    text.append("redis_mode:standalone\r\n");
    // The enums are compared as numbers so that a value outside the known ones prints "unknown".
    const auto list = static_cast<unsigned>(options.list_implementation);
    line(text, "list_implementation:", list == 0 ? "pma" : list == 1 ? "segmented" : "unknown");
    const auto hash = static_cast<unsigned>(options.hash_implementation);
    // real_time is tested first and wins over the configured hash: with real_time set, even hash 0
    // reports "rt".
    line(text, "hash_implementation:",
         options.real_time ? "rt"
         : hash == 0       ? "efficient"
         : hash == 1       ? "rt"
                           : "unknown");
    const unsigned array = options.realtime_arrays ? 1 : 0;
    line(text, "array_implementation:", array == 0 ? "classic" : "realtime");
    line(text, "keyspace_index:", options.real_time ? "linear" : "swiss");
    text.append("rdma_support:0\r\n");
    text.append("exasock_support:0\r\n");
    text.append("exasock_loaded:0\r\n");
    text.append("xlio_support:0\r\n");
    text.append("xlio_loaded:0\r\n");
    text.append("aeron_support:0\r\n");
}

void append_replication_section(std::string& text, const Store& store, const ReplicaStatus& status) {
    text.append(kReplicationHeader);
    const bool replica = status.is_replica;
    // Taken once, so that skelda_ready and master_link_status agree within one report.
    const bool live = status.live();
    line(text, "role:", replica ? "slave" : "master");
    line(text, "master_replid:", hex_id(store));
    line(text, "master_repl_offset:", store.replication_offset());
    signed_line(text, "kafka_acknowledged_offset:", store.replication_identity().kafka_offset);
    // A leader is ready at all times, a replica only while its link is live.
    line(text, "skelda_ready:", !replica || live ? "1" : "0");
    if (!replica) return;
    const std::uint64_t offset = store.replication_offset();
    const std::uint64_t upstream = status.upstream_offset;
    line(text, "master_link_status:", live ? "up" : "down");
    line(text, "master_sync_in_progress:", status.syncing() ? "1" : "0");
    line(text, "replica_state:", replica_state_name(status.replica_state));
    line(text, "slave_repl_offset:", offset);
    line(text, "upstream_repl_offset:", upstream);
    // The stream tells a follower the leader's offset only in its hello, so a follower that has
    // applied all it heard of cannot tell whether more is on its way: unknown, not 0. The leader's
    // own INFO shows what each replica has been sent and what waits for it.
    if (offset >= upstream) {
        line(text, "replica_lag:", "-1");
    } else {
        // The offset is below upstream here, so the unsigned subtraction can't wrap: upstream 500
        // and offset 420 give a lag of 80.
        line(text, "replica_lag:", upstream - offset);
    }
    line(text, "replica_reconnect_attempts:", status.reconnect_attempts);
    line(text, "replica_successful_reconnects:", status.successful_reconnects);
    // Zero means that no I/O time was recorded; taken as a real time it would print an age counted
    // from the epoch.
    if (status.last_io_ms == 0) {
        line(text, "master_last_io_seconds_ago:", "-1");
    } else {
        const std::uint64_t now = store.now_ms();
        // A clock at or behind the recorded time gives 0 instead of a wrapped difference.
        // Otherwise the age is cut to whole seconds: now 12900 and last I/O 10000 give 2.
        line(text, "master_last_io_seconds_ago:",
             now > status.last_io_ms ? (now - status.last_io_ms) / 1000 : 0);
    }
    line(text, "replica_last_error:", single_line(status.last_error));
}

void append_memory_section(std::string& text, const Store& store, const ServerState* server) {
    const std::uint64_t rss = resident_set_bytes();
    const MemoryReport report = store.memory_report();
    char ratio[16];
    // The ratio is total over what would remain without the reclaimable bytes: 300 with 100
    // reclaimable prints 1.50. The comparison rules out a division by zero and an unsigned wrap,
    // and an empty store gets 1.00.
    const double fragmentation =
        report.total > report.reclaimable
            ? static_cast<double>(report.total) / static_cast<double>(report.total - report.reclaimable)
            : 1.0;
    std::snprintf(ratio, sizeof ratio, "%.2f", fragmentation);
    text.append(kMemoryHeader);
    line(text, "used_memory:", report.total);
    // What the connections hold (buffers and records, logged in or not), outside used_memory, and
    // how many there are. A Store alone serves none.
    line(text, "mem_clients_normal:", server != nullptr ? server->clients.memory_bytes : 0);
    line(text, "connected_clients:", server != nullptr ? server->clients.connected : 0);
    line(text, "used_memory_rss:", rss);
    line(text, "used_memory_peak:", report.total);
    line(text, "mem_reclaimable_bytes:", report.reclaimable);
    line(text, "hash_heap_allocated_bytes:", report.hash_heap_allocated_bytes);
    line(text, "realtime_hash_index_pool_bytes:", report.realtime_hash_index_pool_bytes);
    line(text, "realtime_keyspace_index_pool_bytes:", report.realtime_keyspace_index_pool_bytes);
    line(text, "blob_pool_requested_bytes:", report.blob_pool_requested_bytes);
    line(text, "blob_pool_capacity_bytes:", report.blob_pool_capacity_bytes);
    line(text, "blob_pool_fragmentation_bytes:", report.blob_pool_fragmentation_bytes);
    line(text, "blob_pool_live_allocations:", report.blob_pool_live_allocations);
    line(text, "blob_pool_upstream_allocations:", report.blob_pool_upstream_allocations);
    line(text, "maxmemory:", store.options.maxmemory);
    text.append("maxmemory_policy:noeviction\r\n");
    line(text, "mem_fragmentation_ratio:", std::string_view(ratio));
    // The script engines' heaps, outside used_memory; with --maxmemory the ceiling compares
    // used_memory plus used_memory_scripts.
    const ScriptHeapUsage& scripts = store.script_heaps();
    line(text, "used_memory_scripts:", scripts.total());
    // The name is put together from a prefix and the engine's own name, which line() can't take as
    // one view, so the pieces are appended directly.
    for (std::size_t i = 0; i < kScriptEngineCount; ++i) {
        text.append("used_memory_script_").append(kScriptEngineNames[i]).append(":");
        text.append(std::to_string(scripts.bytes[i])).append("\r\n");
    }
    line(text, "script_memory_limit:", scripts.engine_limit);
}

// A background save fails after its reply; monitoring learns of it here. A Store alone (no server
// run) forks nothing and has saved nothing it knows of.
void append_persistence_section(std::string& text, const BackgroundSnapshots* children) {
    text.append(kPersistenceHeader);
    line(text, "rdb_bgsave_in_progress:", children != nullptr && children->save_running() ? "1" : "0");
    signed_line(text, "rdb_last_save_time:", children != nullptr ? children->last_save_unix() : 0);
    // The null test comes first and short-circuits, so without a server the status is "ok" and
    // nothing is dereferenced.
    line(text, "rdb_last_bgsave_status:",
         children == nullptr || children->last_background_save_ok() ? "ok" : "err");
}

std::string build_info_string(const Store& store, const ServerState* server) {
    // Stands in for the replica status when there is no server state; it is never modified, so
    // calls can share it.
    static const ReplicaStatus kLeader{};
    std::string text;
    text.reserve(1536);
    append_server_section(text, store.options);
    append_replication_section(text, store, server != nullptr ? server->replica : kLeader);
    // Must run between the replication and memory sections: the callback appends straight to the
    // text, and its lines belong to whichever header came last.
    if (server != nullptr && server->replica_lines.append != nullptr) {
        server->replica_lines.append(server->replica_lines.context, text);
    }
    append_memory_section(text, store, server);
    append_persistence_section(text, server != nullptr ? &server->snapshots : nullptr);
    return text;
}

}  // namespace

// Leaves out info_hook, which only the command handler below runs; the replica_lines callback
// still applies when a server is given.
std::string render_server_info(const Store& store, const ServerState* server) {
    return build_info_string(store, server);
}

namespace detail {

void handlers::info(CommandContext& ctx) {
    std::string text = build_info_string(ctx.store, ctx.options.server);
    // The hook has to add its text before the reply is framed, because a bulk string starts with
    // its length.
    if (ctx.options.info_hook != nullptr) {
        ctx.options.info_hook(ctx.options.hook_context, text);
    }
    resp::append_bulk_string(ctx.out, text);
}

}  // namespace detail
}  // namespace skelda::core
