/*
 * Checks what surrounds a command handler: parsing, type tests, read-only refusal, lazy expiry,
 * memory limits, exceptions and the write hook. Most tests drive a RespHarness and compare reply
 * bytes, while some call parse_command, handle_command or functions in detail directly, without a
 * connection. HookLog is installed in the harness options and collects what the write hook
 * receives, so a test can compare it with what the client got. The point at which it is installed
 * matters, because earlier commands are not recorded.
 */
#include "persistence/codec/snapshot_paths.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "command/data_type_commands.h"
#include "command/handler_context.h"
#include "command/resp_harness.h"
#include "foundation/memory.h"

namespace skelda::core::testing {
namespace {

const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kReadOnly = "READONLY You can't write against a read-only replica.";
const std::string kOom = "OOM command not allowed when used memory exceeds 'maxmemory'.";

std::string not_built(std::string_view name) {
    return err("ERR command '" + std::string(name) + "' is not available in this build");
}

// Records every write-hook call.
struct HookLog {
    // One hook call, held as copies, because the views passed to the hook may point into request
    // or output buffers that do not outlast it.
    struct Call {
        std::string name;
        std::uint32_t type;
        std::string reply;
    };
    std::vector<Call> calls;

    // Static, so that it can serve as a plain function pointer. The object comes back through the
    // context, which must be the HookLog that install stored there.
    static void record(void* context, Store&, const Command& command, std::string_view reply) {
        static_cast<HookLog*>(context)->calls.push_back(
            {std::string(command.name), to_number(command.type), std::string(reply)});
    }
    // Stores the address of this object in the options, so the log must neither move nor be
    // destroyed while commands still run with them.
    void install(CommandExecutionOptions& options) {
        options.hook_context = this;
        options.write_hook = &HookLog::record;
    }
};

TEST(ExecutionFrame, UnknownCommandsEchoTheNameAsSent) {
    RespHarness h;
    Connection& c = h.connect();
    // The name returns with its case kept and uncut, even at 40 characters. A SKELDA prefix gives
    // no special treatment: a combination that the parser does not know is an ordinary unknown
    // command.
    run_steps(h, c,
              {
                  {{"FooBar", "x"}, err("ERR unknown command 'FooBar'")},
                  {{"SKELDA.PACKED_INT64_FLOAT64.GET", "k"},
                   err("ERR unknown command 'SKELDA.PACKED_INT64_FLOAT64.GET'")},
                  {{"SKELDA.EFFICIENT.HGET", "k", "f"}, err("ERR unknown command 'SKELDA.EFFICIENT.HGET'")},
                  {{std::string(40, 'X')}, err("ERR unknown command '" + std::string(40, 'X') + "'")},
              });
}

TEST(ExecutionFrame, InlineAndPipelinedRequests) {
    RespHarness h;
    Connection& c = h.connect();
    // Inline requests are plain lines split at spaces. The three replies arrive in request order
    // in one output, and INCR already sees the 12 stored just before it, hence 13.
    EXPECT_EQ(h.send_raw(c, "PING\r\nSET k 12\r\nINCR k\r\n"), simple("PONG") + ok() + integer(13));
    // A request split across reads is answered once it is complete.
    const std::string request = encode_request({"ECHO", "split"});
    // Seven bytes are not a whole request, so nothing is answered yet. The second call sends only
    // the remainder, which works only if the connection has kept the first part.
    EXPECT_EQ(h.send_raw(c, request.substr(0, 7)), "");
    EXPECT_EQ(h.send_raw(c, request.substr(7)), bulk("split"));
}

TEST(ExecutionFrame, CommandsOfAbsentTypesNameThemselves) {
    Store store{StoreOptions{}};
    const std::vector<std::string_view> request = {"SKELDA.RT.HGET", "h", "f"};
    const CommandParseResult parsed = parse_command(request);
    ASSERT_TRUE(parsed.ok);
    std::string out;
    const CommandExecutionOptions options{};
    // The context is put together by hand and append_not_built is called directly, so the message
    // can be tested whichever types the build contains. The name appears in upper case, as it was
    // sent.
    detail::CommandContext ctx{store, parsed.command, out, options, 64, resp::Version::kResp2};
    detail::append_not_built(ctx);
    EXPECT_EQ(out, not_built("SKELDA.RT.HGET"));
}

TEST(ExecutionFrame, TypeTestComesBeforeTheHandler) {
    RespHarness h;
    Connection& c = h.connect();
    // One string key meets commands for sorted sets, hashes, sets, arrays and lists, in both their
    // plain and their prefixed forms. Each must answer WRONGTYPE, and the closing GET shows that
    // none of them replaced the value.
    run_steps(h, c,
              {
                  {{"SET", "s", "v"}, ok()},
                  {{"ZCARD", "s"}, err(kWrongType)},
                  {{"HGET", "s", "f"}, err(kWrongType)},
                  {{"SMEMBERS", "s"}, err(kWrongType)},
                  {{"ARLEN", "s"}, err(kWrongType)},
                  {{"SKELDA.CLASSIC.ARGET", "s", "1"}, err(kWrongType)},
                  {{"LLEN", "s"}, err(kWrongType)},
                  {{"SKELDA.SEGMENTED.LPUSH", "s", "x"}, err(kWrongType)},
                  {{"SKELDA.PACKED_INT32_FLOAT32.ZADD", "s", "1", "2"}, err(kWrongType)},
                  {{"GET", "s"}, bulk("v")},
              });
}

TEST(ExecutionFrame, ReadOnlyReplicaRefusesWrites) {
    StoreOptions options;
    // Makes plain list commands go to the pma form, so the refusal is also tested on a command
    // that is rerouted.
    options.list_implementation = ListImplementation::pma;
    RespHarness h(options);
    HookLog log;
    h.base_options.read_only = true;
    log.install(h.base_options);
    Connection& c = h.connect();
    // The order of the tests shows in the errors. SKELDA.LOAD reports the read-only state although
    // a write hook is installed too, which would be a reason of its own to refuse it. EVAL is
    // turned away as unavailable, not as a write.
    run_steps(h, c,
              {
                  {{"SET", "k", "v"}, err(kReadOnly)},
                  {{"DEL", "k"}, err(kReadOnly)},
                  {{"LPUSH", "l", "x"}, err(kReadOnly)},  // rerouted to the pma form, still a write
                  {{"GET", "k"}, null2()},
                  {{"SKELDA.LOAD", "dump.scsn"}, err(kReadOnly)},
                  {{"SKELDA.OPTIMIZE", "k"}, null2()},  // repacking is no write
                  {{"EVAL", "return 1", "0"}, err("ERR This Redis command is not available")},
              });
    EXPECT_TRUE(log.calls.empty()) << "refused commands never reach the write hook";
    // Reads pass, the rerouted list reads included.
    EXPECT_EQ(h.run(c, {"LLEN", "l"}).rfind("-READONLY", 0), std::string::npos);
}

TEST(ExecutionFrame, LoadIsRefusedWithAWriteHookOnly) {
    RespHarness h;
    Connection& c = h.connect();
    // Without a hook the command gets as far as opening the file, so the error is about the file.
    EXPECT_EQ(h.run(c, {"SKELDA.LOAD", "nonexistent.scsn"}),
              err("ERR cannot open snapshot file for reading"));
    HookLog log;
    // Installed after the connection was opened, and still in force for its next command.
    log.install(h.base_options);
    // The absolute path is not what is reported: the refusal because of the hook comes first.
    EXPECT_EQ(h.run(c, {"SKELDA.LOAD", "/nonexistent"}),
              err("ERR SKELDA.LOAD is disabled on a running replicated server; use --load at "
                  "startup"));
    EXPECT_TRUE(log.calls.empty());
}

TEST(ExecutionFrame, WriteHookSeesMutatingCommandsWithTheirReplies) {
    StoreOptions options;
    options.list_implementation = ListImplementation::segmented;
    RespHarness h(options);
    HookLog log;
    log.install(h.base_options);
    Connection& c = h.connect();
    h.run(c, {"LPUSH", "l", "x"});  // whatever it answers, the hook sees it as sent
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].name, "LPUSH");
    EXPECT_EQ(log.calls[0].type, 105u) << "the hook gets the command as parsed, not rerouted";
    // Emptied so that the indexes below start at SET.
    log.calls.clear();
    run_steps(h, c,
              {
                  {{"PING"}, simple("PONG")},
                  {{"SET", "k", "abc"}, ok()},
                  {{"GET", "k"}, bulk("abc")},
                  {{"INCR", "k"}, err("ERR value is not an integer or out of range")},
                  {{"HSET", "k", "f", "v"}, err(kWrongType)},
                  {{"EXPIRE", "k", "100"}, integer(1)},
                  {{"TTL", "k"}, integer(100)},
              });
    // Of the seven commands only the four writes are logged; PING, GET and TTL are not. INCR and
    // HSET are there although they failed, so a hook that wants only real changes has to look at
    // the reply.
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[0].name, "SET");
    EXPECT_EQ(log.calls[0].reply, ok());
    EXPECT_EQ(log.calls[1].name, "INCR");
    EXPECT_EQ(log.calls[1].reply, err("ERR value is not an integer or out of range"));
    EXPECT_EQ(log.calls[2].name, "HSET");
    EXPECT_EQ(log.calls[2].reply, err(kWrongType));
    EXPECT_EQ(log.calls[3].name, "EXPIRE");
    EXPECT_EQ(log.calls[3].reply, integer(1));
}

TEST(ExecutionFrame, WrongTypeRepliesStillReachTheWriteHook) {
    RespHarness h;
    Connection& c = h.connect();
    // Must run before the hook is installed, or the commands that create the set would be counted
    // below.
    if (!make_sorted_set(h, c, "z")) GTEST_SKIP() << "no sorted sets in this build";
    HookLog log;
    log.install(h.base_options);
    // Both commands get the same error, but only INCR is a write, so a single call is logged.
    EXPECT_EQ(h.run(c, {"INCR", "z"}), err(kWrongType));
    EXPECT_EQ(h.run(c, {"GET", "z"}), err(kWrongType));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].name, "INCR");
    EXPECT_EQ(log.calls[0].reply, err(kWrongType));
    // The key does hold a sorted set, but not in the packed int32 and float32 form. A prefixed
    // command accepts only its own form and does not convert.
    EXPECT_EQ(h.run(c, {"SKELDA.PACKED_INT32_FLOAT32.ZADD", "z", "1", "2"}), err(kWrongType));
}

TEST(ExecutionFrame, LazyExpiryDeletesTheFirstKeyOnly) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"SET", "a", "1", "PX", "1"}, ok()},
                  {{"SET", "b", "2", "PX", "1"}, ok()},
                  {{"SET", "c", "3"}, ok()},
              });
    // Five milliseconds, well past the lifetime of one millisecond given to a and b.
    usleep(5000);
    // Expired keys still count until a command touches them. The size goes from 3 to 2 with GET a
    // and to 1 with STRLEN b, so a mere read removes the key, and c remains.
    EXPECT_EQ(h.store.keyspace().size(), 3u);
    EXPECT_EQ(h.run(c, {"GET", "a"}), null2());
    EXPECT_EQ(h.store.keyspace().size(), 2u);  // a is gone, b is still held until touched
    EXPECT_EQ(h.run(c, {"STRLEN", "b"}), integer(0));
    EXPECT_EQ(h.store.keyspace().size(), 1u);
}

// Measures what a store uses before it holds any key, so that a limit can be set relative to it
// and does not depend on fixed overhead.
std::uint64_t empty_store_usage() {
    Store probe{StoreOptions{}};
    return probe.memory_report().total;
}

TEST(ExecutionFrame, OutOfMemoryCutsOnlyTheFailingReply) {
    StoreOptions options;
    // Leaves 4096 bytes above the empty store: enough for the small value below, far too little
    // for the 60000 bytes.
    options.maxmemory = empty_store_usage() + 4096;
    RespHarness h(options);
    HookLog log;
    log.install(h.base_options);
    Connection& c = h.connect();
    // Incompressible, so that the stored form really needs the bytes.
    std::string big(60000, '\0');
    // A fixed start value gives the same bytes in every run. It must not be 0, because the shifts
    // and xors below would then yield nothing but zeros, which compress well.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (char& ch : big) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        ch = static_cast<char>(state);
    }
    // Sent as one batch so that the PING reply is already in the output when SET fails. The
    // failure may remove only what SET itself wrote, and the ECHO behind it must still run.
    const std::string pipeline =
        encode_request({"PING"}) + encode_request({"SET", "big", big}) + encode_request({"ECHO", "after"});
    EXPECT_EQ(h.send_raw(c, pipeline), simple("PONG") + err(kOom) + bulk("after"));
    // The failed SET must leave no key behind, and the small SET shows that the store still
    // accepts writes within the limit.
    EXPECT_EQ(h.run(c, {"EXISTS", "big"}), integer(0));
    EXPECT_EQ(h.run(c, {"SET", "small", "v"}), ok());
    // The two calls are the failed and the small SET. The logged reply of the first is empty while
    // the client got the OOM line, so a hook cannot recognise this failure by an error prefix.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].reply, "") << "the hook runs on the unwind with the partial reply";
}

TEST(ExecutionFrame, ExceptionsBecomeErrorReplies) {
    RespHarness h;
    HookLog log;
    log.install(h.base_options);
    Connection& c = h.connect();
    const std::string long_key(70000, 'k');
    // A key past the keyspace's limit makes the store throw; the client gets one error line and
    // the connection goes on.
    EXPECT_EQ(h.send_raw(c, encode_request({"SET", long_key, "v"}) + encode_request({"PING"})),
              err("ERR keyspace key too large") + simple("PONG"));
    // The hook ran for the SET although the store threw, and DBSIZE confirms that no key was
    // added.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(h.run(c, {"DBSIZE"}), integer(0));
}

TEST(ExecutionFrame, ExceptionReplyText) {
    struct Case {
        std::string_view what;
        std::string_view text;
    };
    // A text that starts with a word in capitals counts as already coded and is kept, even when
    // that word is all there is, as with OOM. Anything else gets ERR in front, including "Err
    // mixed case", whose first word has small letters. A carriage return and a line feed each
    // become one space, hence the two spaces in "two  lines"; a raw line break would end the RESP
    // error line early and upset the replies after it.
    const Case cases[] = {
        {"keyspace key too large", "ERR keyspace key too large"},
        {"ERR already coded", "ERR already coded"},
        {"WRONGTYPE x", "WRONGTYPE x"},
        {"OOM", "OOM"},
        {"Err mixed case", "ERR Err mixed case"},
        {"std::bad_alloc", "ERR std::bad_alloc"},
        {"two\r\nlines", "ERR two  lines"},
        {"", "ERR "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::exception_reply_text(c.what), c.text) << c.what;
    }
}

TEST(ExecutionFrame, NestedCallsShareTheOuterBudgetOfTheSameStore) {
    StoreOptions options;
    // A limit is set, but at 2 to the power of 40 bytes it is far too high to be reached here.
    options.maxmemory = 1ull << 40;
    Store store(options);
    Store other(options);
    // Plays the part of a command already running on store. The budget is tied to its store by the
    // address of the ceiling, which is how a nested call can tell whether the active budget
    // applies to it.
    detail::ActiveMemoryBudget outer{};
    outer.ceiling = &store.memory_ceiling();
    detail::active_memory_budget = &outer;
    const std::string value(1000, 'v');
    const std::vector<std::string_view> request = {"SET", "k", value};
    std::string out;
    handle_command_into(store, request, out, {});
    EXPECT_EQ(out, ok());
    EXPECT_GT(outer.reserved, 0u) << "the nested call charged the active budget";
    const std::uint64_t reserved = outer.reserved;
    // Cleared so that the next comparison sees only the second reply.
    out.clear();
    handle_command_into(other, request, out, {});
    EXPECT_EQ(out, ok());
    EXPECT_EQ(outer.reserved, reserved) << "another store gets a budget of its own";
    EXPECT_EQ(detail::active_memory_budget, &outer) << "the outer budget is restored";
    // The pointer outlives this test while outer does not, so it has to be reset here. The checks
    // above use EXPECT, which carries on after a failure, so this line is still reached.
    detail::active_memory_budget = nullptr;
}

TEST(ExecutionFrame, OptionLessEntryPoints) {
    Store store{StoreOptions{}};
    const std::vector<std::string_view> get_arity = {"GET"};
    EXPECT_EQ(handle_command(store, get_arity), err("ERR wrong number of arguments for 'get' command"));
    // A request with no words at all has no name to look up and gets an error of its own.
    const std::vector<std::string_view> empty = {};
    EXPECT_EQ(handle_command(store, empty), err("ERR empty command"));
    const std::vector<std::string_view> set = {"SET", "k", "v"};
    EXPECT_EQ(handle_command(store, set), ok());
    const std::vector<std::string_view> get = {"GET", "k"};
    const CommandParseResult parsed = parse_command(get);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(execute_command(store, parsed.command), bulk("v"));
    // Without options or a connection there is nowhere to keep a transaction, so these commands
    // answer with an error instead of a silent OK.
    for (std::string_view name : {"MULTI", "EXEC", "DISCARD", "UNWATCH"}) {
        const std::vector<std::string_view> request = {name};
        EXPECT_EQ(handle_command(store, request),
                  err("ERR transaction command requires a live client connection"))
            << name;
    }
    // Kept out of the loop because WATCH needs a key, and the loop sends bare names.
    const std::vector<std::string_view> watch = {"WATCH", "k"};
    EXPECT_EQ(handle_command(store, watch), err("ERR transaction command requires a live client connection"));
}

// Serves as the publish callback. It notes each message in the vector passed as context and
// returns a fixed 3, so that the test can recognise this number in the reply.
std::uint64_t count_receivers(void* context, std::string_view channel, std::string_view message) {
    auto* log = static_cast<std::vector<std::string>*>(context);
    log->push_back(std::string(channel) + "=" + std::string(message));
    return 3;
}

TEST(ExecutionFrame, ServerSideCommandsOutsideAConnection) {
    RespHarness h;
    Connection& c = h.connect();
    const std::string pubsub = "ERR Pub/Sub requires a live client connection";
    const std::string no_script = "ERR This Redis command is not available";
    // The harness connection has no Pub/Sub or scripting behind it, so those commands are refused.
    // For SKELDA.OPTIMIZE the density range excludes 0 and includes 1; k does not exist, so a bad
    // density is reported before the key is looked up, while a good one gives null. Snapshot paths
    // are refused with one line when absolute or leading upwards, as a/../../p does after one step
    // down, and with another when they contain a control character such as a newline, carriage
    // return or escape.
    run_steps(h, c,
              {
                  {{"SKELDA.FIREHOSE"}, err("ERR SKELDA.FIREHOSE requires a live connection")},
                  {{"SKELDA.DUMPWORLD"}, err("ERR SKELDA.DUMPWORLD requires a live RESP3 connection")},
                  {{"SUBSCRIBE", "ch"}, err(pubsub)},
                  {{"UNSUBSCRIBE"}, err(pubsub)},
                  {{"PSUBSCRIBE", "p*"}, err(pubsub)},
                  {{"PUNSUBSCRIBE"}, err(pubsub)},
                  {{"PUBSUB", "CHANNELS"}, err(pubsub)},
                  {{"PUBLISH", "ch", "msg"}, err(pubsub)},
                  {{"EVAL", "return 1", "0"}, err(no_script)},
                  {{"EVALSHA", "abc", "0"}, err(no_script)},
                  {{"SCRIPT", "FLUSH"}, err(no_script)},
                  {{"LUAU.EVAL", "x", "0"}, err(no_script)},
                  {{"WREN.SCRIPT", "x"}, err(no_script)},
                  {{"TCL.EVALSHA", "x", "0"}, err(no_script)},
                  {{"UPYTHON.EVAL", "x", "0"}, err(no_script)},
                  {{"QUICKJS.SCRIPT", "x"}, err(no_script)},
                  {{"SKELDA.OPTIMIZE", "k", "0"}, err("ERR packing density must be in (0, 1]")},
                  {{"SKELDA.OPTIMIZE", "k", "1.5"}, err("ERR packing density must be in (0, 1]")},
                  {{"SKELDA.OPTIMIZE", "k", "abc"}, err("ERR packing density must be in (0, 1]")},
                  {{"SKELDA.OPTIMIZE", "k", "1"}, null2()},
                  {{"SKELDA.OPTIMIZE", "k"}, null2()},
                  {{"SAVE", "p", "x"}, err("ERR syntax error, expected ACCEL or NOACCEL")},
                  {{"SAVE", "/tmp/p"}, err(kClientPathRefused.line)},
                  {{"bgsave", "../p", "NOACCEL"}, err(kClientPathRefused.line)},
                  {{"SKELDA.LOAD", "a/../../p"}, err(kClientPathRefused.line)},
                  {{"SAVE", "p\nskelda-core: x"}, err(kClientPathControl.line)},
                  {{"SKELDA.BGSAVE", "p\r"}, err(kClientPathControl.line)},
                  {{"SKELDA.LOAD", "p\x1b"}, err(kClientPathControl.line)},
              });
    std::vector<std::string> published;
    // Context and function belong together: the callback casts the context back to this vector.
    // With them set, the PUBLISH that was refused above now succeeds on the same connection.
    h.base_options.nested.publish_context = &published;
    h.base_options.nested.publish = &count_receivers;
    EXPECT_EQ(h.run(c, {"PUBLISH", "ch", "msg"}), integer(3));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], "ch=msg");
}

}  // namespace
}  // namespace skelda::core::testing
