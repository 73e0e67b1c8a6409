/*
 * Renders the INFO text from a Store and an optional ServerState, then checks its section order,
 * line names and values. The text is first cut into sections, and small lookups then read the
 * names or one value from a section. Tests address sections by position (0 Server, 1 Replication,
 * 2 Memory, 3 Persistence), so a section inserted between them shifts the indexes used throughout.
 * Each rendering is a snapshot: after a change to the store or the state the text must be rendered
 * and split again. The last test goes through the request harness instead, to check the bulk
 * string framing and the hook that appends text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command/info.h"
#include "command/resp_harness.h"
#include "command/server_state.h"

namespace skelda::core::testing {
namespace {

struct Section {
    // Kept with its leading "# ", so expectations must include it.
    std::string header;
    std::vector<std::string> lines;  // "name:value"
};

// Splits the INFO text into sections; every line must end in CRLF.
std::vector<Section> sections(const std::string& text) {
    std::vector<Section> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "unterminated line at " << at;
        // EXPECT_NE only records the failure and goes on, so the loop has to be left here;
        // otherwise npos would be used as a line end.
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        // The search above looks for CRLF pairs, so a lone LF would stay hidden inside a line;
        // this catches it.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (line.rfind("# ", 0) == 0) {
            result.push_back({line, {}});
        } else if (!result.empty()) {
            // Lines before the first header are dropped. A blank line is kept as an empty entry,
            // so the exact comparisons in the tests also rule out blank lines between sections.
            result.back().lines.push_back(line);
        }
        at = end + 2;
    }
    return result;
}

// Used where the values vary from run to run but the set and order of the lines is fixed. A line
// without a colon is returned whole.
std::vector<std::string> names(const Section& s) {
    std::vector<std::string> result;
    for (const auto& line : s.lines) result.push_back(line.substr(0, line.find(':')));
    return result;
}

std::string value(const Section& s, const std::string& name) {
    for (const auto& line : s.lines) {
        // The colon is part of the prefix, so asking for used_memory does not pick up
        // used_memory_rss.
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    // An absent line yields text that fails an equality check visibly. An inequality check would
    // pass on it, so such a check needs the name confirmed separately.
    return "<missing>";
}

// Section 0 is compared as whole lines because its values follow from the options; for Replication
// and Memory the names are compared first and chosen values afterwards.
TEST(Info, LeaderLinesInOrder) {
    StoreOptions options;
    options.maxmemory = 1u << 30;
    // Differs from the default, segmented, so the list_implementation line proves that the option
    // is reported.
    options.list_implementation = ListImplementation::pma;
    Store store(options);
    const ServerState server;
    const auto s = sections(render_server_info(store, &server));
    // Outside a server (no state) the store reports as the same leader.
    EXPECT_EQ(sections(render_server_info(store, nullptr))[1].lines, s[1].lines);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].header, "# Server");
    EXPECT_EQ(s[0].lines, (std::vector<std::string>{
                              "redis_version:7.4.0", "redis_mode:standalone", "list_implementation:pma",
                              "hash_implementation:efficient", "array_implementation:classic",
                              "keyspace_index:swiss", "rdma_support:0", "exasock_support:0",
                              "exasock_loaded:0", "xlio_support:0", "xlio_loaded:0", "aeron_support:0"}));
    EXPECT_EQ(s[1].header, "# Replication");
    EXPECT_EQ(names(s[1]), (std::vector<std::string>{"role", "master_replid", "master_repl_offset",
                                                     "kafka_acknowledged_offset", "skelda_ready"}));
    EXPECT_EQ(value(s[1], "role"), "master");
    // Only the length of the id is fixed here, not its content.
    EXPECT_EQ(value(s[1], "master_replid").size(), 32u);
    EXPECT_EQ(value(s[1], "kafka_acknowledged_offset"), "-1");
    EXPECT_EQ(value(s[1], "skelda_ready"), "1");
    EXPECT_EQ(s[2].header, "# Memory");
    EXPECT_EQ(names(s[2]), (std::vector<std::string>{
                               "used_memory", "mem_clients_normal", "connected_clients", "used_memory_rss",
                               "used_memory_peak", "mem_reclaimable_bytes",
                               "hash_heap_allocated_bytes", "realtime_hash_index_pool_bytes",
                               "realtime_keyspace_index_pool_bytes", "blob_pool_requested_bytes",
                               "blob_pool_capacity_bytes", "blob_pool_fragmentation_bytes",
                               "blob_pool_live_allocations", "blob_pool_upstream_allocations", "maxmemory",
                               "maxmemory_policy", "mem_fragmentation_ratio", "used_memory_scripts",
                               "used_memory_script_lua", "used_memory_script_luau", "used_memory_script_wren",
                               "used_memory_script_tcl", "used_memory_script_upython",
                               "used_memory_script_quickjs", "script_memory_limit"}));
    // The report is taken after the rendering, which works because nothing writes to the store in
    // between.
    EXPECT_EQ(value(s[2], "used_memory"), std::to_string(store.memory_report().total));
    EXPECT_EQ(value(s[2], "used_memory_scripts"), "0");
    EXPECT_EQ(value(s[2], "script_memory_limit"), std::to_string(kDefaultScriptMemoryBytes));
    // Nothing has been freed in this new store, so the peak equals the current use.
    EXPECT_EQ(value(s[2], "used_memory_peak"), value(s[2], "used_memory"));
    // The process figure cannot be predicted, so it only has to differ from zero. The names check
    // above already proved that the line exists.
    EXPECT_NE(value(s[2], "used_memory_rss"), "0");
    EXPECT_EQ(value(s[2], "maxmemory"), std::to_string(1u << 30));
    EXPECT_EQ(value(s[2], "maxmemory_policy"), "noeviction");
}

// The counters are written straight into the state with no real connection, which shows that the
// lines come from there and not from the store.
TEST(Info, ClientLinesFollowTheServerState) {
    Store store{StoreOptions{}};
    ServerState server;
    server.clients.connected = 3;
    server.clients.memory_bytes = 123456;
    auto s = sections(render_server_info(store, &server));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(value(s[2], "mem_clients_normal"), "123456");
    EXPECT_EQ(value(s[2], "connected_clients"), "3");
    // A Store alone serves no connection.
    s = sections(render_server_info(store, nullptr));
    EXPECT_EQ(value(s[2], "mem_clients_normal"), "0");
    EXPECT_EQ(value(s[2], "connected_clients"), "0");
}

TEST(Info, PersistenceLinesFollowTheBackgroundSaves) {
    Store store{StoreOptions{}};
    ServerState server;
    auto s = sections(render_server_info(store, &server));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3].header, "# Persistence");
    EXPECT_EQ(names(s[3]), (std::vector<std::string>{"rdb_bgsave_in_progress", "rdb_last_save_time",
                                                     "rdb_last_bgsave_status"}));
    EXPECT_EQ(value(s[3], "rdb_bgsave_in_progress"), "0");
    // Compared with the snapshot object's own time, which is reported even though no save has run;
    // without a state the line reads 0 instead.
    EXPECT_EQ(value(s[3], "rdb_last_save_time"), std::to_string(server.snapshots.last_save_unix()));
    EXPECT_EQ(value(s[3], "rdb_last_bgsave_status"), "ok");
    // A background save that cannot even make its file is reported failed at the reap.
    ASSERT_EQ(server.snapshots.start_background_save(store, "missing-dir/x.scsn", true),
              BackgroundSaveStatus::started);
    // Has to run before the next rendering: starting the save succeeded, and its failure enters
    // the status only when the save is collected here, which also returns the in-progress line to
    // 0.
    ASSERT_TRUE(server.snapshots.reap_background_save());
    s = sections(render_server_info(store, &server));
    EXPECT_EQ(value(s[3], "rdb_last_bgsave_status"), "err");
    EXPECT_EQ(value(s[3], "rdb_bgsave_in_progress"), "0");
    // Outside a server run: nothing forked, nothing known to be saved.
    s = sections(render_server_info(store, nullptr));
    EXPECT_EQ(s[3].lines, (std::vector<std::string>{"rdb_bgsave_in_progress:0", "rdb_last_save_time:0",
                                                    "rdb_last_bgsave_status:ok"}));
}

// A replica keeps the five leader lines and adds ten of its own after them. The first part checks
// a degraded replica that has no offsets or contact time yet, where lag and last contact read -1
// for unknown.
TEST(Info, ReplicaLines) {
    Store store{StoreOptions{}};
    ServerState server;
    // An alias into the server state, so each assignment below shows in the next rendering.
    ReplicaStatus& status = server.replica;
    status.is_replica = true;
    status.replica_state = ReplicaState::kDegraded;
    status.last_error = "link lost\r\nretrying";
    auto s = sections(render_server_info(store, &server));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(names(s[1]),
              (std::vector<std::string>{
                  "role", "master_replid", "master_repl_offset", "kafka_acknowledged_offset", "skelda_ready",
                  "master_link_status", "master_sync_in_progress", "replica_state", "slave_repl_offset",
                  "upstream_repl_offset", "replica_lag", "replica_reconnect_attempts",
                  "replica_successful_reconnects", "master_last_io_seconds_ago", "replica_last_error"}));
    EXPECT_EQ(value(s[1], "role"), "slave");
    EXPECT_EQ(value(s[1], "replica_state"), "degraded");
    EXPECT_EQ(value(s[1], "master_link_status"), "down");
    EXPECT_EQ(value(s[1], "master_sync_in_progress"), "0");
    EXPECT_EQ(value(s[1], "skelda_ready"), "0");
    EXPECT_EQ(value(s[1], "replica_lag"), "-1");
    EXPECT_EQ(value(s[1], "master_last_io_seconds_ago"), "-1");
    // CR and LF each become one space, hence the two spaces. Left as they are, they would end the
    // line early and break the line format.
    EXPECT_EQ(value(s[1], "replica_last_error"), "link lost  retrying");

    // One replica state with the applied and upstream offsets, and the texts expected for it. The
    // lag is upstream minus applied when upstream is ahead, 9 - 5 = 4, and -1 when the two are
    // equal. The sync flag is 1 only for the replaying and buffering states.
    struct Case {
        ReplicaState state;
        std::uint64_t offset, upstream;
        const char* state_name;
        const char* lag;
        const char* sync;
    };
    const Case cases[] = {
        // Live with all it heard of applied: whether the leader is further on is unknown.
        {ReplicaState::kLive, 7, 7, "live", "-1", "0"},
        {ReplicaState::kLive, 5, 9, "live", "4", "0"},
        {ReplicaState::kReplayingKafka, 5, 9, "replaying_kafka", "4", "1"},
        {ReplicaState::kBufferingFirehose, 9, 9, "buffering_firehose", "-1", "1"},
        {ReplicaState::kConnecting, 0, 0, "connecting", "-1", "0"},
        {ReplicaState::kReconnecting, 0, 0, "reconnecting", "-1", "0"},
    };
    for (const Case& c : cases) {
        status.replica_state = c.state;
        // The applied offset lives in the store and the upstream offset in the replica status, so
        // both must be set before rendering. The cases also move the store's offset backwards,
        // from 7 to 5.
        store.set_replication_offset(c.offset);
        status.upstream_offset = c.upstream;
        s = sections(render_server_info(store, &server));
        EXPECT_EQ(value(s[1], "replica_state"), c.state_name) << c.state_name;
        EXPECT_EQ(value(s[1], "replica_lag"), c.lag) << c.state_name;
        EXPECT_EQ(value(s[1], "master_sync_in_progress"), c.sync) << c.state_name;
        // Of the states listed, only live counts as link up and ready; replaying and buffering are
        // still down even though a sync is in progress.
        EXPECT_EQ(value(s[1], "master_link_status"), c.state == ReplicaState::kLive ? "up" : "down");
        EXPECT_EQ(value(s[1], "skelda_ready"), c.state == ReplicaState::kLive ? "1" : "0");
    }
    // Whole seconds are rounded down, so 3,500 ms reads 3. The extra half second leaves room for
    // the clock to advance before rendering without reaching 4.
    status.last_io_ms = store.now_ms() - 3500;
    s = sections(render_server_info(store, &server));
    EXPECT_EQ(value(s[1], "master_last_io_seconds_ago"), "3");
    // A contact time ahead of the clock gives 0, not a negative number that could be taken for the
    // -1 of an unknown time.
    status.last_io_ms = store.now_ms() + 100000;
    s = sections(render_server_info(store, &server));
    EXPECT_EQ(value(s[1], "master_last_io_seconds_ago"), "0");
}

// Counterpart of the leader test, where the same lines read efficient, swiss and classic. The list
// option is left alone and shows its default.
TEST(Info, RealTimeServerLines) {
    StoreOptions options;
    options.real_time = true;
    options.hash_implementation = HashImplementation::rt;
    options.realtime_arrays = true;
    Store store(options);
    const auto s = sections(render_server_info(store, nullptr));
    EXPECT_EQ(value(s[0], "hash_implementation"), "rt");
    EXPECT_EQ(value(s[0], "keyspace_index"), "linear");
    EXPECT_EQ(value(s[0], "array_implementation"), "realtime");
    EXPECT_EQ(value(s[0], "list_implementation"), "segmented");
}

TEST(Info, CommandRepliesOneBulkStringWithHookLines) {
    RespHarness h;
    Connection& c = h.connect();
    const std::string reply = h.run(c, {"INFO", "memory"});
    ASSERT_EQ(reply[0], '$');
    const std::size_t header_end = reply.find("\r\n");
    // Strips the framing: the length line with its CRLF takes header_end + 2 bytes and the closing
    // CRLF 2 more, hence the - 4 in the length. What remains must match the announced byte count.
    const std::string text = reply.substr(header_end + 2, reply.size() - header_end - 4);
    EXPECT_EQ(std::stoul(reply.substr(1, header_end - 1)), text.size());
    EXPECT_EQ(sections(text).size(), 4u) << "the section argument is ignored";
    EXPECT_EQ(h.run(c, {"INFO", "a", "b"}), err("ERR wrong number of arguments for 'info' command"));

    // Installed after the first INFO, which therefore saw four sections; the next request sees
    // five. The hook receives the finished text and appends to it, so its section comes last.
    h.base_options.info_hook = [](void*, std::string& info) {
        info += "# Kafka\r\nkafka_journal_enabled:0\r\n";
    };
    c.version = resp::Version::kResp3;
    const std::string hooked = h.run(c, {"INFO"});
    EXPECT_EQ(hooked[0], '$') << "a bulk string in RESP3 too";
    // The closing CRLF of the bulk string is not stripped here, so it adds an empty entry to the
    // last section; only the header of that section is checked.
    const auto s = sections(hooked.substr(hooked.find("\r\n") + 2));
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[4].header, "# Kafka");
    // The built-in sections must end as before, with the hook's lines kept out of Memory.
    EXPECT_EQ(s[2].lines.back().rfind("script_memory_limit:", 0), 0u);
    EXPECT_EQ(s[3].header, "# Persistence");
}

}  // namespace
}  // namespace skelda::core::testing
