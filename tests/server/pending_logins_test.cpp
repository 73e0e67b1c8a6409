/*
 * Exercises a list of clients kept in order of acceptance, along with a running total of the bytes
 * they hold. The links and the acceptance time live in each client's loop member, so the list
 * refers to clients that the fixture owns. Tests add, remove and recount clients, then compare
 * order and total and let the list check its own invariants.
 */
#include "server/pending_logins.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace skelda::core::detail {
namespace {

// Follows the newer links from the oldest client until null, giving the order from oldest to
// newest.
std::vector<Client*> order(const PendingLogins& list) {
    std::vector<Client*> out;
    for (Client* c = list.oldest(); c != nullptr; c = c->loop.newer) out.push_back(c);
    return out;
}

// Clients sit behind unique_ptr so that references from make() stay valid when the vector grows.
// The list is declared last and is therefore destroyed before the clients it points to.
struct PendingFixture : ::testing::Test {
    std::vector<std::unique_ptr<Client>> clients;
    PendingLogins list;
    Client& make(std::uint64_t held) {
        clients.push_back(std::make_unique<Client>(4096, 4096, clients.size() + 1, true, -1, true));
        list.recount(*clients.back(), held);
        return *clients.back();
    }
};

TEST_F(PendingFixture, OldestFirstWhateverIsRemoved) {
    Client& a = make(100);
    Client& b = make(200);
    Client& c = make(300);
    Client& d = make(400);
    list.add(a, 10);
    list.add(b, 20);
    list.add(c, 30);
    list.add(d, 40);
    list.check_invariants();
    EXPECT_EQ(list.bytes(), 1000u);
    EXPECT_EQ(order(list), (std::vector<Client*>{&a, &b, &c, &d}));
    list.remove(b);  // from the middle
    list.check_invariants();
    EXPECT_EQ(order(list), (std::vector<Client*>{&a, &c, &d}));
    list.remove(a);  // the oldest
    list.remove(d);  // the newest
    list.check_invariants();
    EXPECT_EQ(order(list), (std::vector<Client*>{&c}));
    // Of the original 1000, removing 200, 100 and 400 leaves the 300 held by c.
    EXPECT_EQ(list.bytes(), 300u);
    list.remove(d);  // not listed: nothing
    list.add(c, 50);  // listed already: nothing
    EXPECT_EQ(list.size(), 1u);
    // The repeated add with 50 must not refresh the time, or the client would gain a later
    // deadline.
    EXPECT_EQ(c.loop.accepted_ms, 30);
    list.remove(c);
    list.check_invariants();
    EXPECT_EQ(list.oldest(), nullptr);
    EXPECT_EQ(list.bytes(), 0u);
    // A client that leaves can come back (a session reset) at the newest end.
    list.add(a, 60);
    list.add(b, 70);
    EXPECT_EQ(order(list), (std::vector<Client*>{&a, &b}));
    list.check_invariants();
}

TEST_F(PendingFixture, RecountKeepsTheTotalOfListedClientsOnly) {
    Client& a = make(100);
    Client& b = make(200);
    list.add(a, 1);
    EXPECT_EQ(list.bytes(), 100u);
    list.recount(a, 5000);
    list.recount(b, 7000);  // not listed: its figure is kept, the total is not touched
    EXPECT_EQ(list.bytes(), 5000u);
    list.add(b, 2);
    EXPECT_EQ(list.bytes(), 12000u);
    list.recount(a, 10);
    // The old figure is swapped for the new one: 12000 - 5000 + 10 = 7010.
    EXPECT_EQ(list.bytes(), 7010u);
    list.remove(b);
    EXPECT_EQ(list.bytes(), 10u);
    list.check_invariants();
}

TEST_F(PendingFixture, AnEarlierClockReadingKeepsDeadlineOrder) {
    Client& a = make(1);
    Client& b = make(1);
    list.add(a, 500);
    list.add(b, 499);
    // The reading of 499 is raised to the 500 of the client before it, so times never decrease
    // towards the newest end.
    EXPECT_EQ(b.loop.accepted_ms, 500);
    list.check_invariants();
}

}  // namespace
}  // namespace skelda::core::detail
