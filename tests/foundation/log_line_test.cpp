#include "foundation/log_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace skelda::core {
namespace {

// What `write` sent to the stream of `to`, caught by pointing its descriptor at a file.
std::string captured(LogTo to, const std::function<void()>& write) {
    std::FILE* stream = to == LogTo::out ? stdout : stderr;
    std::fflush(stream);
    char path[] = "/tmp/log-line-XXXXXX";
    const int file = ::mkstemp(path);
    EXPECT_GE(file, 0);
    const int saved = ::dup(::fileno(stream));
    ::dup2(file, ::fileno(stream));
    write();
    // Nothing is flushed here: each line must already be out.
    ::dup2(saved, ::fileno(stream));
    ::close(saved);
    ::close(file);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    ::unlink(path);
    return s.str();
}

TEST(LogLine, EveryLineStartsWithThePrefixWhateverItsLength) {
    // Around the stack buffer's size, where the text either fits whole beside the prefix or not.
    const std::size_t lengths[] = {0, 1, 1000, 1010, 1011, 1012, 1023, 1024, 1025, 5000};
    for (LogTo to : {LogTo::out, LogTo::err}) {
        for (std::size_t n : lengths) {
            const std::string text = std::string(n, 'x') + "\n";
            EXPECT_EQ(captured(to, [&] { log_line(to, text); }), "skelda-core: " + text) << n;
        }
    }
}

TEST(LogLine, FormattedLinesAreCutNowhere) {
    const std::string long_word(4000, 'w');
    const struct {
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {[] { log_linef(LogTo::err, "ring %s ready (%llu bytes)\n", "/dev/shm/r", 4096ull); },
         "skelda-core: ring /dev/shm/r ready (4096 bytes)\n"},
        {[] { log_linef(LogTo::err, "100%% CPU\n"); }, "skelda-core: 100% CPU\n"},
        {[&] { log_linef(LogTo::err, "[%s]\n", long_word.c_str()); }, "skelda-core: [" + long_word + "]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(captured(LogTo::err, c.write), c.expected);
}

TEST(LogLine, LinesKeepTheirOrderAcrossCalls) {
    const std::string got = captured(LogTo::out, [] {
        log_line(LogTo::out, "first\n");
        log_linef(LogTo::out, "second %d\n", 2);
        log_line(LogTo::out, "third\n");
    });
    EXPECT_EQ(got, "skelda-core: first\nskelda-core: second 2\nskelda-core: third\n");
}

}  // namespace
}  // namespace skelda::core
