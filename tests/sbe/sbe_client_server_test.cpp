// The SBE client against the real server program over its Unix socket and its ring: requests and
// replies in order (failures in the middle included) and the Pub/Sub exchange. Skipped when the
// build has no server program (unit-only builds).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sbe/client/sbe_client.h"
#include "sbe/sbe_test_util.h"
#include "server/ring/ring.h"

#ifndef SKELDA_SERVER_BINARY
#define SKELDA_SERVER_BINARY ""
#endif

namespace skelda::core {
namespace {

using namespace std::chrono_literals;

class RealServer {
public:
    RealServer() {
        char tmpl[] = "/tmp/sbeserverXXXXXX";
        dir_ = ::mkdtemp(tmpl);
        uds = dir_ + "/sbe.sock";
        ring_path = dir_ + "/ring";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::execl(SKELDA_SERVER_BINARY, SKELDA_SERVER_BINARY, "--uds-listen", uds.c_str(), "--ring",
                    ring_path.c_str(), "65536", "--enable-sbe", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RealServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    std::string uds, ring_path;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

template <typename Client>
std::optional<Client> connect(const RealServer& server) {
    for (int i = 0; i < 500; ++i) {
        std::optional<Client> c;
        if constexpr (std::is_same_v<Client, SocketSbeClient>) {
            c = SocketSbeClient::open({SbeSocketEndpoint::unix_socket, server.uds, 0}, 1, 0);
        } else {
            if (std::filesystem::exists(server.uds)) c = RingSbeClient::open(server.ring_path, 1, 0);
        }
        if (c) return c;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::string frame_of(std::string_view message) {
    std::string f(4, '\0');
    sbe::store_le<std::uint32_t>(f.data(), static_cast<std::uint32_t>(message.size()));
    return f + std::string(message);
}

template <typename Client>
class SbeClientAgainstServer : public ::testing::Test {};
using Clients = ::testing::Types<SocketSbeClient, RingSbeClient>;
TYPED_TEST_SUITE(SbeClientAgainstServer, Clients);

TYPED_TEST(SbeClientAgainstServer, PipelinedRequestsAreAnsweredInOrderAndPushesArrive) {
    if (std::string(SKELDA_SERVER_BINARY).empty() || !std::filesystem::exists(SKELDA_SERVER_BINARY)) {
        GTEST_SKIP() << "no server program in this build";
    }
    RealServer server;
    auto client = connect<TypeParam>(server);
    ASSERT_TRUE(client.has_value());

    // SET k v; INCRBY k 1 (not an integer: an error in the middle); GET k; all sent before any
    // reply is read.
    std::vector<unsigned char> buffer(256);
    std::vector<std::string> requests;
    {
        sbe::SbeMessageWriter w(buffer, 23, 10);
        w.var_data("k").var_data("v");
        requests.emplace_back(w.finish());
    }
    {
        sbe::SbeMessageWriter w(buffer, 31, 8);
        w.fixed<std::int64_t>(0, 1).var_data("k");
        requests.emplace_back(w.finish());
    }
    {
        sbe::SbeMessageWriter w(buffer, 22, 0);
        w.var_data("k");
        requests.emplace_back(w.finish());
    }
    for (const auto& r : requests) client->send_message(r, 2000);
    const auto set = sbe_test::decode_reply(frame_of(client->next_frame(2000)));
    EXPECT_EQ(set.id, 2);
    EXPECT_EQ(set.text, "OK");
    const auto incr = sbe_test::decode_reply(frame_of(client->next_frame(2000)));
    EXPECT_EQ(incr.id, 3);
    EXPECT_EQ(incr.code, "ERR");
    const auto get = sbe_test::decode_reply(frame_of(client->next_frame(2000)));
    EXPECT_EQ(get.id, 6);
    EXPECT_EQ(get.text, "v");

    // The Pub/Sub exchange, then a message published by this same session.
    sbe::SbeMessageWriter subscribe(client->request_buffer, 98, 0);
    subscribe.group(1, 0);
    subscribe.entry();
    subscribe.var_data("ch*");
    const auto acks = client->finish_pubsub(subscribe.body_length(), 1, 2000);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].kind, 3);
    EXPECT_EQ(acks[0].pattern, "ch*");
    EXPECT_EQ(acks[0].count, 1u);
    sbe::SbeMessageWriter publish(buffer, 100, 0);
    publish.var_data("chan").var_data("hello");
    client->send_message(publish.finish(), 2000);
    // The publish's own reply (an IntReply) and the pushed pmessage, in the order the server
    // produced them: the push first.
    std::vector<std::uint16_t> templates;
    PubSubMessage pushed;
    for (int i = 0; i < 2; ++i) {
        const std::string_view m = client->next_frame(2000);
        templates.push_back(sbe::message_template(m));
        if (templates.back() == 12) pushed = client->decode_pubsub();
    }
    EXPECT_EQ(templates, (std::vector<std::uint16_t>{12, 4}));
    EXPECT_EQ(pushed.kind, 1);
    EXPECT_EQ(pushed.pattern, "ch*");
    EXPECT_EQ(pushed.channel, "chan");
    EXPECT_EQ(pushed.payload, "hello");
}

}  // namespace
}  // namespace skelda::core
