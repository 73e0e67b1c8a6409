/*
 * Parks sessions that wait on list commands, asks for the time to the next deadline, and has the
 * registry answer them by running their stored words again. The tests build a Command with
 * blocking(), park it through a BlockingParkContext that ties one registry to one session, then
 * call serve_ready() by hand against a Store. The keys_changed flag carries the news of a write
 * from the store to the next pass. The registry holds plain session pointers, so a session must
 * outlive its entry.
 */
#include "server/blocking_list_registry.h"

#include <gtest/gtest.h>

#include "store/store.h"

namespace skelda::core {
namespace {

// args is only a view, so the caller's array must live until the command has been parked.
Command blocking(CommandType type, std::string_view name, std::span<const std::string_view> args,
                 double timeout) {
    Command c;
    c.type = type;
    c.name = name;
    c.args = args;
    c.timeout_seconds = timeout;
    return c;
}

TEST(BlockingListRegistry, ParkCopiesWordsAndDeadline) {
    BlockingListRegistry registry;
    EndpointSession a(4096, 4096, 1, false), b(4096, 4096, 2, false);
    const std::string_view args[] = {"list", "0.5"};
    BlockingParkContext ctx_a{&registry, &a};
    // Read before parking, so a deadline of now plus 0.5 s lies at least 500000000 ns after it.
    const std::int64_t before = steady_now_ns();
    ASSERT_TRUE(park_blocking_list(&ctx_a, blocking(CommandType::kBlpop, "blpop", args, 0.5)));
    ASSERT_TRUE(a.parked);
    EXPECT_EQ(a.parked->words, (std::vector<std::string>{"blpop", "list", "0.5"}));
    EXPECT_TRUE(a.parked->has_deadline);
    // The flag depends on the command: set for kBlpop here, clear for kBlmove below.
    EXPECT_TRUE(a.parked->array_null_timeout);
    EXPECT_GE(a.parked->deadline, before + 500000000);
    // Parking an already parked session changes nothing.
    ASSERT_TRUE(park_blocking_list(&ctx_a, blocking(CommandType::kBlmove, "BLMOVE", args, 0)));
    EXPECT_EQ(a.parked->words[0], "blpop");
    EXPECT_EQ(registry.sessions.size(), 1u);

    const std::string_view move_args[] = {"a", "b", "LEFT", "RIGHT", "0"};
    BlockingParkContext ctx_b{&registry, &b};
    ASSERT_TRUE(park_blocking_list(&ctx_b, blocking(CommandType::kBlmove, "BLMOVE", move_args, 0)));
    EXPECT_FALSE(b.parked->has_deadline) << "timeout 0 waits for ever";
    EXPECT_FALSE(b.parked->array_null_timeout);
    EXPECT_EQ(registry.sessions, (std::vector<EndpointSession*>{&a, &b}));
    registry.check_invariants();

    // The result is a wait relative to the time passed in, not a point in time. Session b has no
    // deadline and does not take part.
    std::int64_t nearest = 0;
    ASSERT_TRUE(registry.nearest_deadline(before, nearest));
    EXPECT_GE(nearest, 500000000);
    ASSERT_TRUE(registry.nearest_deadline(a.parked->deadline + 1, nearest));
    EXPECT_EQ(nearest, 0) << "a passed deadline makes the poll not wait";

    registry.remove(a);
    EXPECT_FALSE(a.parked);
    EXPECT_EQ(registry.sessions, (std::vector<EndpointSession*>{&b}));
    // Only b is left and it waits without a deadline, so there is nothing to report.
    EXPECT_FALSE(registry.nearest_deadline(before, nearest));
    // A huge timeout saturates instead of overflowing.
    registry.remove(b);
    ASSERT_TRUE(park_blocking_list(&ctx_b, blocking(CommandType::kBlpop, "BLPOP", args, 1e300)));
    EXPECT_EQ(b.parked->deadline, std::numeric_limits<std::int64_t>::max());
}

TEST(BlockingListRegistry, ServeReadyAnswersAReRunThatWritesAndUnparks) {
    Store store{StoreOptions{}};
    ReplicationRuntime replication;
    BlockingListRegistry registry;
    EndpointSession s(4096, 4096, 1, false);
    const std::string_view args[] = {"list", "0"};
    BlockingParkContext ctx{&registry, &s};
    ASSERT_TRUE(park_blocking_list(&ctx, blocking(CommandType::kBlpop, "BLPOP", args, 0)));
    // keys_changed is still false, so this pass has no reason to run the command again.
    registry.serve_ready(store, replication);
    EXPECT_TRUE(s.parked) << "nothing changed and no deadline: nothing to do";
    EXPECT_TRUE(s.output.empty());
    // A change that gives the key nothing keeps the client waiting.
    registry.keys_changed = true;
    registry.serve_ready(store, replication);
    EXPECT_TRUE(s.parked);
    EXPECT_TRUE(s.output.empty());
    EXPECT_EQ(registry.sessions.size(), 1u);
    // Data arrives: the re-run's reply is the answer and the session leaves the registry.
    const std::string_view values[] = {"x"};
    // No change hook is installed on this store, so the test has to set keys_changed itself after
    // the write.
    store.rpush("list", values, false);
    registry.keys_changed = true;
    registry.serve_ready(store, replication);
    EXPECT_FALSE(s.parked);
    EXPECT_EQ(s.output, "*2\r\n$4\r\nlist\r\n$1\r\nx\r\n");
    // The pop took the only element, and an emptied list leaves no key behind.
    EXPECT_FALSE(store.type_of("list"));
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_TRUE(registry.sessions.empty());
    EXPECT_FALSE(registry.keys_changed);
    EXPECT_EQ(replication.request_depth(), 0u);
}

TEST(BlockingListRegistry, AMoveIntoAWaitedKeyWakesItsWaiterInTheSamePass) {
    Store store{StoreOptions{}};
    ReplicationRuntime replication;
    BlockingListRegistry registry;
    // The hook raises keys_changed on every store change, including those made by commands that
    // serve_ready() itself runs again.
    store.set_change_hooks(
        {&registry,
         [](void* user, std::string_view) { static_cast<BlockingListRegistry*>(user)->keys_changed = true; },
         nullptr});
    EndpointSession waiter(4096, 4096, 1, false), mover(4096, 4096, 2, false);
    const std::string_view wait_args[] = {"dst", "0"};
    const std::string_view move_args[] = {"src", "dst", "LEFT", "RIGHT", "0"};
    BlockingParkContext wait_ctx{&registry, &waiter}, move_ctx{&registry, &mover};
    // The waiter is parked ahead of the mover. A single walk in parking order would reach it while
    // dst is still empty, so it is answered only if the pass looks again after the move has raised
    // the flag.
    ASSERT_TRUE(park_blocking_list(&wait_ctx, blocking(CommandType::kBlpop, "BLPOP", wait_args, 0)));
    ASSERT_TRUE(park_blocking_list(&move_ctx, blocking(CommandType::kBlmove, "BLMOVE", move_args, 0)));
    const std::string_view values[] = {"item"};
    store.rpush("src", values, false);
    registry.serve_ready(store, replication);
    EXPECT_EQ(mover.output, "$4\r\nitem\r\n");
    EXPECT_EQ(waiter.output, "*2\r\n$3\r\ndst\r\n$4\r\nitem\r\n");
    EXPECT_TRUE(registry.sessions.empty());
    EXPECT_FALSE(store.type_of("dst"));
}

}  // namespace
}  // namespace skelda::core
