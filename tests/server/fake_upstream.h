#pragma once
// A scripted upstream for follower tests: a Unix-socket listener served by a thread that accepts
// each connection in turn, reads requests up to SKELDA.FIREHOSE, answers AUTH and the firehose
// request with the bytes of that connection's script, then holds the connection open until the
// test ends.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/ring/ring.h"

namespace skelda::core::testing {

struct Script {
    std::string auth_reply;  // sent for an AUTH request ("" when none is expected)
    std::string hello;       // sent for SKELDA.FIREHOSE ("" sends nothing: a silent upstream)
    std::string after;       // sent right after the hello
};

class FakeUpstream {
public:
    explicit FakeUpstream(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        char dir[] = "/tmp/skelda-fake-XXXXXX";
        dir_ = ::mkdtemp(dir);
        path_ = dir_ + "/up.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeUpstream() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    std::atomic<int> accepted{0};

private:
    void serve() {
        for (const Script& s : scripts_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            held_.push_back(fd);
            ++accepted;
            std::string in;
            bool firehose = false;
            while (!stop_ && !firehose) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                while (const auto end = ring::reply_end(in, 0)) {
                    const std::string request = in.substr(0, *end);
                    in.erase(0, *end);
                    if (request.find("$4\r\nAUTH\r\n") != std::string::npos) {
                        ::send(fd, s.auth_reply.data(), s.auth_reply.size(), MSG_NOSIGNAL);
                    } else if (request.find("SKELDA.FIREHOSE") != std::string::npos) {
                        const std::string out = s.hello + s.after;
                        if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                        firehose = true;
                    }
                }
            }
        }
    }

    std::vector<Script> scripts_;
    std::string dir_, path_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
};

}  // namespace skelda::core::testing
