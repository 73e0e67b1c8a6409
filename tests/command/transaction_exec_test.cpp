// MULTI/EXEC/WATCH as two client connections see them, through the watch registry behind the
// Store's key-changed and keyspace-cleared hooks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kQueued = simple("QUEUED");

// Replies to queued commands arrive together in EXEC, as an array header followed by each reply in
// queue order. The six are two SETs, two INCRs, UNWATCH and GET; the refused MULTI and WATCH take
// no slot and do not abort the transaction. INCR on the empty value puts its error in its own
// slot, and the GET after it still runs.
TEST(Transactions, QueueAndExec) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"EXEC"}, err("ERR EXEC without MULTI")},
                  {{"DISCARD"}, err("ERR DISCARD without MULTI")},
                  {{"MULTI"}, ok()},
                  {{"MULTI"}, err("ERR MULTI calls can not be nested")},
                  {{"SET", "a", "1"}, kQueued},
                  {{"INCR", "a"}, kQueued},
                  {{"WATCH", "a"}, err("ERR WATCH inside MULTI is not allowed")},
                  {{"UNWATCH"}, kQueued},
                  {{"SET", "e", ""}, kQueued},
                  {{"INCR", "e"}, kQueued},  // fails at run time; the others still run
                  {{"GET", "e"}, kQueued},
                  {{"EXEC"},
                   array(6) + ok() + integer(2) + ok() + ok() +
                       err("ERR value is not an integer or out of range") + bulk("")},
                  {{"GET", "a"}, bulk("2")},
                  {{"MULTI"}, ok()},
                  {{"SET", "a", "9"}, kQueued},
                  {{"DISCARD"}, ok()},
                  {{"GET", "a"}, bulk("2")},
                  {{"MULTI"}, ok()},
                  {{"EXEC"}, array(0)},
              });
}

// A command refused while queueing answers with its own error at once and dooms the transaction,
// unlike an error at run time. EXEC then runs nothing, which the EXISTS count of 0 for both keys
// proves, even for the SET queued before the refusal.
TEST(Transactions, RefusedCommandAbortsExec) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"SET", "a", "1"}, kQueued},
                  {{"NOSUCH", "x"}, err("ERR unknown command 'NOSUCH'")},
                  {{"GET"}, err("ERR wrong number of arguments for 'get' command")},
                  {{"SET", "b", "1"}, kQueued},  // still queued after a refusal
                  {{"EXEC"}, err("EXECABORT Transaction discarded because of previous errors.")},
                  {{"EXISTS", "a", "b"}, integer(0)},
                  {{"MULTI"}, ok()},
                  {{"SET", "a", "1"}, kQueued},
                  {{"EXEC"}, array(1) + ok()},  // a new MULTI starts clean
              });
}

// A record costs 8 bytes plus 4 and the text for each argument. PING needs 16, and 34 + 16 = 50 is
// below 64, yet it is refused because an earlier command is already lost. EXEC names the limit as
// the cause, and the next MULTI has the whole buffer again.
TEST(Transactions, BufferOverflowAbortsWithTheCapacity) {
    RespHarness h;
    // The argument is the connection's transaction buffer capacity in bytes, small enough for one
    // SET but not two.
    Connection& c = h.connect(64);
    const std::string limit = err("ERR transaction exceeds the configured 64-byte buffer limit");
    run_steps(
        h, c,
        {
            {{"MULTI"}, ok()},
            {{"SET", "k", "0123456789"}, kQueued},  // 8 + 7 + 5 + 14 = 34 bytes
            {{"SET", "k", "0123456789"}, limit},    // 34 more do not fit
            {{"PING"}, limit},                      // would fit, but the transaction is lost
            {{"EXEC"}, err("EXECABORT Transaction discarded because its 64-byte buffer limit was exceeded.")},
            {{"MULTI"}, ok()},
            {{"PING"}, kQueued},
            {{"EXEC"}, array(1) + simple("PONG")},
        });
}

TEST(Transactions, WatchAcrossTwoConnections) {
    RespHarness h;
    Connection& a = h.connect();
    Connection& b = h.connect();
    EXPECT_EQ(h.run(a, {"WATCH", "k"}), ok());
    // The write comes after the WATCH and before a's MULTI, so the watch has to cover the time
    // before the transaction opens. EXEC then answers the RESP2 null array and "mine" is not
    // stored.
    EXPECT_EQ(h.run(b, {"SET", "k", "other"}), ok());
    run_steps(h, a,
              {
                  {{"MULTI"}, ok()},
                  {{"SET", "k", "mine"}, kQueued},
                  {{"EXEC"}, "*-1\r\n"},
                  {{"GET", "k"}, bulk("other")},
                  // The watch ended with EXEC: a second transaction runs.
                  {{"MULTI"}, ok()},
                  {{"SET", "k", "mine"}, kQueued},
                  {{"EXEC"}, array(1) + ok()},
              });
    // A change to an unwatched key does not disturb the watcher.
    EXPECT_EQ(h.run(a, {"WATCH", "k"}), ok());
    EXPECT_EQ(h.run(b, {"SET", "unrelated", "1"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    // The watcher's own transaction touches a key it does not watch; n is absent, so INCR gives 1.
    EXPECT_EQ(h.run(a, {"INCR", "n"}), kQueued);
    EXPECT_EQ(h.run(a, {"EXEC"}), array(1) + integer(1));
    // EXEC releases the watches whether it ran the queue or answered null, so no key may stay
    // registered.
    EXPECT_EQ(h.watches.watched_key_count(), 0u);
}

// The state is made both aborted, by the unknown command, and dirty, by the other client's write.
// EXEC must answer null and not EXECABORT, so the dirty check comes first.
TEST(Transactions, DirtyWinsOverAbortAndResp3NullArray) {
    RespHarness h;
    Connection& a = h.connect();
    Connection& b = h.connect();
    // The version is set directly on the connection, so the null reply takes its RESP3 form
    // without a handshake command.
    a.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(a, {"WATCH", "k", "j"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"NOSUCH"}), err("ERR unknown command 'NOSUCH'"));
    EXPECT_EQ(h.run(b, {"DEL", "j"}), integer(0));  // deleting nothing changes nothing
    // One changed key out of the two watched is enough to stop the transaction.
    EXPECT_EQ(h.run(b, {"SET", "j", "1"}), ok());
    EXPECT_EQ(h.run(a, {"EXEC"}), null3());
}

// Each half changes k after the watch has been dropped, first by UNWATCH and then by DISCARD. An
// empty array from EXEC means the transaction ran with nothing queued, while a watch still in
// force would give the null array.
TEST(Transactions, UnwatchAndDiscardDropWatches) {
    RespHarness h;
    Connection& a = h.connect();
    Connection& b = h.connect();
    EXPECT_EQ(h.run(a, {"WATCH", "k"}), ok());
    EXPECT_EQ(h.run(a, {"UNWATCH"}), ok());
    EXPECT_EQ(h.run(b, {"SET", "k", "1"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"EXEC"}), array(0));

    EXPECT_EQ(h.run(a, {"WATCH", "k"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"DISCARD"}), ok());
    EXPECT_EQ(h.run(b, {"SET", "k", "2"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"EXEC"}), array(0));
}

TEST(Transactions, WatchedKeyChangedByExpiryOrClear) {
    RespHarness h;
    Connection& a = h.connect();
    Connection& b = h.connect();
    // An already expired key is deleted when watched; its later write still marks the watcher.
    EXPECT_EQ(h.run(b, {"SET", "k", "v", "PX", "1"}), ok());
    // 5000 microseconds is 5 ms, well past the 1 ms expiry, so the key is expired before it is
    // watched.
    usleep(5000);
    EXPECT_EQ(h.run(a, {"WATCH", "k"}), ok());
    // A size of 0 shows that WATCH removed the expired key itself. That removal must leave no gap
    // in the watch, because the write that follows has to be noticed.
    EXPECT_EQ(h.store.keyspace().size(), 0u);
    EXPECT_EQ(h.run(b, {"SET", "k", "again"}), ok());
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"EXEC"}), "*-1\r\n");

    EXPECT_EQ(h.run(a, {"WATCH", "x"}), ok());
    // Clearing the store directly, with no client command, must still reach the watcher. The key x
    // was never set, so a clear marks watchers of absent keys too.
    h.store.clear();
    EXPECT_EQ(h.run(a, {"MULTI"}), ok());
    EXPECT_EQ(h.run(a, {"EXEC"}), "*-1\r\n");
}

// Empty strings must keep their place in the queued record. If one were dropped on replay, SET
// would have two arguments instead of three and ECHO none, and both would fail their argument
// count. The last GET confirms that the empty key really was stored.
TEST(Transactions, ReplayKeepsEmptyArgumentsAndParsesAgain) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"SET", "", ""}, kQueued},
                  {{"ECHO", ""}, kQueued},
                  {{"EXEC"}, array(2) + ok() + bulk("")},
                  {{"GET", ""}, bulk("")},
              });
}

}  // namespace
}  // namespace skelda::core::testing
