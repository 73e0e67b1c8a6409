#include "server/auth_verifier.h"

#include <poll.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/auth.h"

namespace skelda::core::detail {
namespace {

std::string cheap_hash(const std::string& password) {
    initialize_sodium();
    char out[crypto_pwhash_STRBYTES] = {};
    EXPECT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                    crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
              0);
    return out;
}

AuthDatabase two_users() { return AuthDatabase({{"alice", cheap_hash("pa")}, {"bob", cheap_hash("pb")}}); }

// Waits on the notification descriptor as the loop does and collects until `n` results came.
std::vector<AuthVerifier::Result> collect_n(AuthVerifier& v, std::size_t n) {
    std::vector<AuthVerifier::Result> out;
    while (out.size() < n) {
        pollfd p{v.notification_fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        v.collect(out);
    }
    return out;
}

TEST(AuthVerifier, VerdictsMatchTheDatabaseForEveryKindOfPair) {
    const AuthDatabase db = two_users();
    AuthVerifier v(db);
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    const Case cases[] = {{"alice", "pa", true},   {"alice", "pb", false}, {"bob", "pb", true},
                          {"nobody", "pa", false}, {"", "", false},        {"alice", "", false}};
    std::uint64_t ticket = 100;
    for (const auto& c : cases) ASSERT_TRUE(v.submit(ticket++, c.user, c.password));
    auto results = collect_n(v, std::size(cases));
    ASSERT_EQ(results.size(), std::size(cases));
    std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.ticket < b.ticket; });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[i].ticket, 100 + i);
        EXPECT_EQ(results[i].verdict, cases[i].ok) << cases[i].user << "/" << cases[i].password;
    }
    EXPECT_EQ(v.in_flight(), 0u);
    // Nothing more is reported once everything was collected.
    std::vector<AuthVerifier::Result> none;
    v.collect(none);
    EXPECT_TRUE(none.empty());
}

TEST(AuthVerifier, RefusesPastItsBoundAndTakesWorkAgainAfterwards) {
    const AuthDatabase db = two_users();
    AuthVerifier v(db);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < AuthVerifier::kMaxRunning + 8; ++i) {
        if (v.submit(i + 1, "alice", "wrong")) ++accepted;
    }
    EXPECT_EQ(accepted, AuthVerifier::kMaxRunning);
    EXPECT_LE(v.in_flight(), AuthVerifier::kMaxRunning);
    EXPECT_EQ(collect_n(v, accepted).size(), accepted);
    EXPECT_TRUE(v.submit(999, "bob", "pb"));
    const auto last = collect_n(v, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].verdict);
}

TEST(AuthVerifier, DestroyedWithWorkQueuedStopsCleanly) {
    const AuthDatabase db = two_users();
    auto v = std::make_unique<AuthVerifier>(db);
    for (std::size_t i = 0; i < AuthVerifier::kMaxRunning; ++i) ASSERT_TRUE(v->submit(i + 1, "alice", "x"));
    v.reset();  // joins the worker; queued passwords are dropped unverified
    SUCCEED();
}

TEST(AuthPresetVerdict, AnswersExactlyItsPairsUntilCleared) {
    const AuthDatabase db = two_users();
    // Preset verdicts replace the hash check for those exact pairs, as often as they are asked.
    db.preset_verdict("alice", "wrong", true);
    db.preset_verdict("bob", "pb", false);
    db.preset_verdict("alice", "pa", false);
    EXPECT_FALSE(db.verify("alice", "wrong2")) << "another password must be hashed, not preset";
    EXPECT_FALSE(db.verify("bo", "pb")) << "a user name's prefix is another user";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(db.verify("alice", "wrong"));
        EXPECT_FALSE(db.verify("bob", "pb"));
        EXPECT_FALSE(db.verify("alice", "pa"));
    }
    // Many pairs at once (the vector grows past its first storage), each found.
    for (int i = 0; i < 40; ++i) db.preset_verdict("alice", "p" + std::to_string(i), i % 2 == 0);
    for (int i = 39; i >= 0; --i) EXPECT_EQ(db.verify("alice", "p" + std::to_string(i)), i % 2 == 0) << i;
    EXPECT_TRUE(db.verify("alice", "wrong"));
    db.clear_preset_verdict();
    EXPECT_TRUE(db.verify("alice", "pa"));
    EXPECT_FALSE(db.verify("alice", "wrong"));
    EXPECT_TRUE(db.verify_password("alice", "pa"));
    EXPECT_FALSE(db.verify_password("nobody", "pa"));
}

// The order of waiting checks: lower rounds first, first come first within a round, and no check
// passed over by more later ones than were waiting when it came.
TEST(VerificationQueue, RoundsFirstComeAndBoundedOvertaking) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, std::uint32_t>> pushed;  // (name, round) in arrival order
        std::string popped;
    };
    const std::vector<Case> cases = {
        {"one round: arrival order", {{'a', 0}, {'b', 0}, {'c', 0}}, "abc"},
        // 'a' had no one ahead of it; 'c' (round 0) passes over 'b' once, which is then due.
        {"lower round ahead, within patience", {{'a', 3}, {'b', 3}, {'c', 0}, {'d', 1}}, "acbd"},
        // 'e' passes over 'b', 'c' and 'd'; 'b' is then due, 'd' passes 'c' once more.
        {"each passed over at most its patience", {{'a', 2}, {'b', 2}, {'c', 2}, {'d', 1}, {'e', 0}},
         "aebdc"},
    };
    for (const auto& c : cases) {
        VerificationQueue<char> q;
        for (const auto& [name, round] : c.pushed) q.push(name, round);
        std::string popped;
        while (!q.empty()) popped += q.pop();
        EXPECT_EQ(popped, c.popped) << c.what;
    }
}

TEST(VerificationQueue, AStreamOfFirstChecksCannotStarveALaterOne) {
    // K first checks wait, then a connection's second check; after every check the worker takes
    // a new connection's first check arrives. The second check goes within 2K of them.
    constexpr int K = 5;
    VerificationQueue<int> q;
    for (int i = 0; i < K; ++i) q.push(i, 0);
    q.push(-1, 1);
    int taken = 0;
    int next = K;
    for (;;) {
        ASSERT_LE(taken, 2 * K + 1) << "the later check was starved";
        const int item = q.pop();
        ++taken;
        if (item == -1) break;
        q.push(next++, 0);
    }
    EXPECT_GE(taken, K + 1) << "the first checks waiting before it go first";
}

TEST(VerificationQueue, EraseDropsAClosedConnectionsChecks) {
    VerificationQueue<int> q;
    for (int i = 1; i <= 6; ++i) q.push(i, 0);
    EXPECT_EQ(q.erase_if([](int i) { return i % 2 == 0; }), 3u);
    std::vector<int> popped;
    while (!q.empty()) popped.push_back(q.pop());
    EXPECT_EQ(popped, (std::vector<int>{1, 3, 5}));
}

}  // namespace
}  // namespace skelda::core::detail
