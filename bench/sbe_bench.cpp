// Requests per second and latency percentiles of GET, SET and ZADD through the real server: SBE
// over a Unix socket and over a shared-memory ring, beside RESP over loopback TCP, at pipeline
// depths 1 and 16, all driven by the project's own clients from this one thread.
//
// Two servers are started: one in the poll loop (TCP and the Unix socket) and one in the busy-poll
// loop serving a ring, so that neither protocol runs in the other's loop. A batch of `depth`
// requests goes out at once; each request's latency is the time from the batch's send to its own
// reply. Every reply is checked for its template (SBE) or type byte (RESP), so an error answer
// stops the run instead of being timed.
//
// Env: SKELDA_BIN (server binary; default ../bin/skelda-core beside this program's directory),
//      SBE_BENCH_REQUESTS (per measurement; 50,000, or 10,000 with SKELDA_BENCH_QUICK=1).
// Google Benchmark arguments given by scripts/run-bench are ignored.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sbe/client/sbe_client.h"
#include "server/ring/ring.h"

using namespace skelda::core;
using Clock = std::chrono::steady_clock;

namespace {

// Applies to each single send or receive of the SBE clients, not to a whole run.
constexpr std::uint64_t kTimeoutMs = 10000;
constexpr int kKeys = 1000;
constexpr std::size_t kValueBytes = 16;

// Without SKELDA_BIN the path is derived from the running program through Linux's /proc:
// /x/bench/sbe_bench gives /x/bin/skelda-core.
std::string server_binary() {
    if (const char* env = std::getenv("SKELDA_BIN")) return env;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "bin" / "skelda-core").string();
}

// Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname then
// reads back. The socket is closed before returning so that the server can bind the port itself.
std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Ties a server's lifetime to a scope: the constructor forks and executes the binary, the
// destructor asks it to terminate and waits until it has. The constructor does not wait for the
// server to be ready; connect_with_retry covers that.
struct ServerProcess {
    pid_t pid = -1;
    explicit ServerProcess(const std::vector<std::string>& args) {
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            static std::string bin = server_binary();
            argv.push_back(bin.data());
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            // The server's standard output is dropped so that it cannot mix with the result table;
            // its standard error stays visible.
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::execv(argv[0], argv.data());
            // Reached only when execv fails. _exit then ends the child without running the exit
            // handlers or flushing the stdio buffers it inherited from the parent.
            std::perror("execv");
            ::_exit(127);
        }
    }
    ~ServerProcess() {
        // The guard matters after a failed fork: pid is then -1, and kill(-1, ...) would signal
        // every process this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// ---- request frames ----------------------------------------------------------------------------

std::string key_name(int i) {
    // Zero padding gives every key the same length, so 42 becomes key:000042 and request sizes do
    // not vary with the key.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "key:%06d", i);
    return buf;
}

// The frame is returned as its own string because make_requests passes the same buf to every call,
// and the next message is written over it.
std::string sbe_get(std::vector<unsigned char>& buf, const std::string& key) {
    sbe::SbeMessageWriter w(buf, 22, 0);
    w.var_data(key);
    return std::string(w.finish());
}
std::string sbe_set(std::vector<unsigned char>& buf, const std::string& key, const std::string& value) {
    sbe::SbeMessageWriter w(buf, 23, 10);  // flags 0, no expiry
    w.var_data(key).var_data(value);
    return std::string(w.finish());
}
std::string sbe_zadd(std::vector<unsigned char>& buf, const std::string& key, double score,
                     const std::string& member) {
    sbe::SbeMessageWriter w(buf, 17, 1);
    // One entry, holding the 8-byte score and then the member. The writer appends in call order,
    // so the member has to be written before the key, which belongs to the message and not to the
    // entry.
    w.group(1, 8);
    const std::size_t entry = w.entry();
    w.entry_fixed<double>(entry, 0, score);
    w.var_data(member);
    w.var_data(key);
    return std::string(w.finish());
}

std::string resp(std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    return ring::encode_command(v);
}

enum class Op { get, set, zadd };
const char* op_name(Op op) { return op == Op::get ? "GET" : op == Op::set ? "SET" : "ZADD"; }

// The i-th request of an operation, in both encodings; values and members cycle so that SET
// overwrites and ZADD grows one set to a realistic size.
struct Requests {
    std::vector<std::string> sbe;
    std::vector<std::string> resp;
    // What every reply of the run must carry, as an SBE template and as a RESP type byte. One
    // value per protocol is enough because a run sends a single kind of operation.
    std::uint16_t sbe_reply = 0;
    char resp_reply = 0;
};

// Builds everything before any clock starts, so encoding is not part of the measured time. sbe[i]
// and resp[i] ask for the same thing, which keeps the transports comparable.
Requests make_requests(Op op, std::size_t n) {
    Requests r;
    std::vector<unsigned char> buf(4096);
    const std::string value(kValueBytes, 'v');
    r.sbe.reserve(n);
    r.resp.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // 7919 shares no factor with 1000, so any 1000 consecutive requests touch every key once,
        // in scattered order: 0, 919, 838 and so on. A batch of 16 therefore never repeats a key.
        const std::string key = key_name(static_cast<int>((i * 7919) % kKeys));
        switch (op) {
            case Op::get:
                r.sbe.push_back(sbe_get(buf, key));
                r.resp.push_back(resp({"GET", key}));
                break;
            case Op::set:
                r.sbe.push_back(sbe_set(buf, key, value));
                r.resp.push_back(resp({"SET", key, value}));
                break;
            case Op::zadd: {
                const std::string member = "member:" + std::to_string(i % 100000);
                // The score depends only on the member's number, so a member that comes round
                // again gets the same score: i = 3226 and i = 103226 both give member:3226 with
                // score 6. Later runs against the same server repeat the same pairs.
                const double score = static_cast<double>((i * 31) % 100000);
                r.sbe.push_back(sbe_zadd(buf, "zset", score, member));
                // The score goes through an integer because std::to_string of a double would print
                // 31.000000 instead of 31.
                r.resp.push_back(
                    resp({"ZADD", "zset", std::to_string(static_cast<long long>(score)), member}));
                break;
            }
        }
    }
    r.sbe_reply = op == Op::get ? 6 : op == Op::set ? 2 : 4;
    // The RESP type bytes are '$' for a bulk string, '+' for a simple string and ':' for an
    // integer. A null bulk string also starts with '$', so this check does not tell a missing key
    // from a found one.
    r.resp_reply = op == Op::get ? '$' : op == Op::set ? '+' : ':';
    return r;
}

// ---- drivers -----------------------------------------------------------------------------------

struct Result {
    double rps = 0;
    double median_batch_rps = 0;  // depth / the median batch time: the rate without the stalls
    double p50_us = 0;
    double p99_us = 0;
};

// Sorts both vectors in place and reads the percentiles by index, so neither may be empty. With
// 50,000 latencies the median is element 25,000 and the 99th percentile element 49,500.
Result summarize(std::vector<double>& latencies_us, std::vector<double>& batches_us, std::size_t depth,
                 Clock::duration elapsed) {
    std::sort(latencies_us.begin(), latencies_us.end());
    std::sort(batches_us.begin(), batches_us.end());
    Result r;
    // Batch times are in microseconds, hence the 1e6: at depth 16 a median batch of 40 us gives 16
    // * 1e6 / 40 = 400,000 requests per second. A few very slow batches lower rps but hardly move
    // this figure.
    r.median_batch_rps = static_cast<double>(depth) * 1e6 / batches_us[batches_us.size() / 2];
    r.rps = static_cast<double>(latencies_us.size()) / std::chrono::duration<double>(elapsed).count();
    r.p50_us = latencies_us[latencies_us.size() / 2];
    r.p99_us = latencies_us[latencies_us.size() * 99 / 100];
    return r;
}

std::string error_text(std::string_view message) {
    // Skips the 8-byte header and the fixed block, whose length is the header's first field. Each
    // read_var_data then moves position past the string it returned, so the two reads must stay in
    // this order.
    std::size_t position = 8 + sbe::load_le<std::uint16_t>(message.data());
    std::string text(sbe::read_var_data(message, position));
    text += ' ';
    text += sbe::read_var_data(message, position);
    return text;
}

// A batch goes out as one write on a socket, like a pipelining RESP client's; on a ring each
// frame is its own record, as the ring format wants.
template <typename Client>
Result run_sbe(Client& client, const Requests& requests, std::size_t depth) {
    std::vector<double> latencies;
    latencies.reserve(requests.sbe.size());
    std::vector<double> batches;
    std::string batch;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < requests.sbe.size(); i += depth) {
        const std::size_t end = std::min(requests.sbe.size(), i + depth);
        const auto sent = Clock::now();
        if constexpr (std::is_same_v<Client, SocketSbeClient>) {
            batch.clear();
            for (std::size_t j = i; j < end; ++j) batch += requests.sbe[j];
            client.send_message(batch, kTimeoutMs);
        } else {
            for (std::size_t j = i; j < end; ++j) client.send_message(requests.sbe[j], kTimeoutMs);
        }
        for (std::size_t j = i; j < end; ++j) {
            const std::string_view reply = client.next_frame(kTimeoutMs);
            // Measured from the start of the batch, so at depth 16 a later reply's latency
            // includes the wait for the replies before it.
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (sbe::message_template(reply) != requests.sbe_reply) {
                throw std::runtime_error("unexpected SBE reply " +
                                         std::to_string(sbe::message_template(reply)) +
                                         (sbe::message_template(reply) == 3 ? ": " + error_text(reply) : ""));
            }
        }
        // The last reply's latency is the time of the whole batch.
        batches.push_back(latencies.back());
    }
    // The elapsed time is computed before summarize is entered, so its sorting is not counted.
    return summarize(latencies, batches, depth, Clock::now() - start);
}

// Owns the socket and the bytes received but not yet consumed. One connection serves all RESP
// rows, so run_resp has to leave input at a reply boundary.
struct RespConnection {
    int fd = -1;
    std::string input;
    explicit RespConnection(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error("connect");
        // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for an
        // earlier segment to be acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        input.reserve(1 << 16);
    }
    ~RespConnection() { ::close(fd); }
};

Result run_resp(RespConnection& c, const Requests& requests, std::size_t depth) {
    std::vector<double> latencies;
    latencies.reserve(requests.resp.size());
    std::vector<double> batches;
    std::string batch;
    char chunk[65536];
    const auto start = Clock::now();
    for (std::size_t i = 0; i < requests.resp.size(); i += depth) {
        const std::size_t end = std::min(requests.resp.size(), i + depth);
        batch.clear();
        for (std::size_t j = i; j < end; ++j) batch += requests.resp[j];
        const auto sent = Clock::now();
        // The socket is blocking and batches are small, so a short write is treated as a failure
        // and not resumed. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // SIGPIPE.
        if (::send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
            throw std::runtime_error("send");
        }
        std::size_t answered = 0;
        // Start of the first reply in c.input that has not been consumed. It only moves past
        // complete replies.
        std::size_t offset = 0;
        while (answered < end - i) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
            // Zero means the server closed the connection, which in the middle of a batch is as
            // fatal as an error.
            if (n <= 0) throw std::runtime_error("recv");
            c.input.append(chunk, static_cast<std::size_t>(n));
            while (answered < end - i) {
                // TCP keeps no reply boundaries: a read may bring several replies or part of one.
                // From "+OK\r\n+O" the first reply is taken, offset becomes 5, and the loop goes
                // back to recv for the rest.
                const auto reply_end = ring::reply_end(c.input, offset);
                if (!reply_end) break;
                if (c.input[offset] != requests.resp_reply)
                    throw std::runtime_error("unexpected RESP reply: " + c.input);
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                offset = *reply_end;
                ++answered;
            }
        }
        // Consumed bytes are dropped once per batch, which avoids shifting the buffer after every
        // reply.
        c.input.erase(0, offset);
        batches.push_back(latencies.back());
    }
    return summarize(latencies, batches, depth, Clock::now() - start);
}

template <typename Connect>
auto connect_with_retry(Connect&& connect) {
    // 500 attempts with 10 ms between them give a starting server at least five seconds. connect
    // must return something that tests false on failure; the successful object is returned whole,
    // and the caller unwraps it.
    for (int i = 0; i < 500; ++i) {
        if (auto c = connect()) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the server did not come up");
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const bool quick =
        std::getenv("SKELDA_BENCH_QUICK") && std::string(std::getenv("SKELDA_BENCH_QUICK")) == "1";
    std::size_t requests = quick ? 10000 : 50000;
    // An explicit count wins over quick mode.
    if (const char* env = std::getenv("SBE_BENCH_REQUESTS")) requests = std::strtoull(env, nullptr, 10);

    // Holds the Unix socket and the ring file. The process id in the name separates concurrent
    // runs.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("skelda-sbe-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string uds = dir + "/sbe.sock";
    const std::string ring_path = dir + "/ring";
    const std::uint16_t port = free_port();
    const std::uint16_t ring_port = free_port();
    int status = 0;
    try {
        // The servers are declared before the clients, so on leaving the block, normally or by an
        // exception, the clients are destroyed first and the servers are stopped last.
        ServerProcess poll_server(
            {"--bind", "127.0.0.1", "--port", std::to_string(port), "--uds-listen", uds, "--enable-sbe"});
        ServerProcess ring_server({"--bind", "127.0.0.1", "--port", std::to_string(ring_port), "--ring",
                                   ring_path, "1048576", "--enable-sbe"});

        auto socket_client = connect_with_retry([&] {
                                 return SocketSbeClient::open({SbeSocketEndpoint::unix_socket, uds, 0}, 1, 0);
                             }).value();
        auto ring_client = connect_with_retry([&] { return RingSbeClient::open(ring_path, 1, 0); }).value();
        // Connects with a single attempt, so it has to come after the retries above have found
        // both servers up.
        RespConnection resp_connection(port);

        std::printf("SBE and RESP through the server, %zu requests per row, one client thread\n", requests);
        std::printf("%-5s %-18s %5s %12s %14s %9s %9s\n", "op", "transport", "depth", "requests/s",
                    "at median/s", "p50 us", "p99 us");
        // SET comes first so that GET finds its keys. This holds for both servers, because each
        // keeps its own data and gets its own SET run.
        for (const Op op : {Op::set, Op::get, Op::zadd}) {
            const Requests batch = make_requests(op, requests);
            for (const std::size_t depth : {std::size_t{1}, std::size_t{16}}) {
                const Result over_resp = run_resp(resp_connection, batch, depth);
                std::printf("%-5s %-18s %5zu %12.0f %14.0f %9.1f %9.1f\n", op_name(op), "RESP loopback TCP",
                            depth, over_resp.rps, over_resp.median_batch_rps, over_resp.p50_us,
                            over_resp.p99_us);
                // Declared outside the inner try because the ratio line after it needs the ring's
                // result.
                Result over_ring;
                try {
                    const Result over_socket = run_sbe(socket_client, batch, depth);
                    // Both SBE runs finish before either row is printed, so a failure in one
                    // leaves out both.
                    over_ring = run_sbe(ring_client, batch, depth);
                    for (const auto& [name, r] :
                         {std::pair{"SBE Unix socket", over_socket}, {"SBE ring", over_ring}}) {
                        std::printf("%-5s %-18s %5zu %12.0f %14.0f %9.1f %9.1f\n", op_name(op), name, depth,
                                    r.rps, r.median_batch_rps, r.p50_us, r.p99_us);
                    }
                } catch (const std::runtime_error& e) {
                    // A template this build does not serve yet: its SBE rows are left out.
                    std::printf("%-5s SBE rows left out: %s\n", op_name(op), e.what());
                    // Leaves the depth loop, so the remaining depth of this operation is skipped
                    // for RESP too; the next operation still runs.
                    break;
                }
                std::printf("%-5s ring / RESP at depth %zu: %.2fx (at the median batch: %.2fx)\n",
                            op_name(op), depth, over_ring.rps / over_resp.rps,
                            over_ring.median_batch_rps / over_resp.median_batch_rps);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sbe_bench: %s\n", e.what());
        status = 1;
    }
    // By now both servers have been stopped and waited for, so nothing is using the socket or the
    // ring.
    std::filesystem::remove_all(dir);
    return status;
}
