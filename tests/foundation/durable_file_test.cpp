/*
 * Exercises the file steps behind replacing a file durably, on a real temporary directory:
 * create_new opens a new name, write_all fills it, and rename_and_sync moves it over the target.
 * The fixture holds the directory both as a path, for looking at the results, and as an open
 * descriptor, which the functions under test take along with bare names. The tests check the
 * returned value and also what is left on disk.
 */
#include "foundation/durable_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skelda::core {
namespace {

// A fresh directory, open, removed with its files afterwards.
class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/durable-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        path_ = pattern;
        dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0);
    }
    void TearDown() override {
        if (dir_ >= 0) ::close(dir_);
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string at(const std::string& name) const { return path_ + "/" + name; }
    std::string contents(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(at(name), std::ios::binary) << text;
    }

    std::string path_;
    // Stays -1 until SetUp has opened the directory, which tells TearDown whether there is a
    // descriptor to close.
    int dir_ = -1;
};

TEST_F(DurableFileTest, CreateNewRefusesAnythingAlreadyUnderTheName) {
    put("existing", "old");
    put("target", "kept");
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
    // A dangling link is the subtle case: an open that only asked for creation would follow it and
    // make "absent".
    ASSERT_EQ(::symlink(at("absent").c_str(), at("dangling").c_str()), 0);
    const struct {
        const char* name;
    } cases[] = {{"existing"}, {"link"}, {"dangling"}};
    for (const auto& c : cases) {
        // Cleared so that EEXIST left over from the previous case cannot satisfy the check.
        errno = 0;
        const int fd = durable_file::create_new(dir_, c.name, 0600);
        EXPECT_EQ(fd, -1) << c.name;
        EXPECT_EQ(errno, EEXIST) << c.name;
        if (fd >= 0) ::close(fd);
    }
    // Nothing was written through the links, and the dangling one made no file.
    EXPECT_EQ(contents("existing"), "old");
    EXPECT_EQ(contents("target"), "kept");
    EXPECT_NE(::access(at("absent").c_str(), F_OK), 0);
}

TEST_F(DurableFileTest, CreateNewMakesAPrivateFileWithTheGivenMode) {
    // With an empty umask the file's mode is exactly the one passed in. The umask belongs to the
    // whole process, so it is put back before an ASSERT can leave the test.
    const mode_t old_mask = ::umask(0);
    const int fd = durable_file::create_new(dir_, "fresh", 0600);
    ::umask(old_mask);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(fd);
}

TEST_F(DurableFileTest, WritesEverythingAndReplacesTheTarget) {
    put("target", "old contents");
    // Three MiB and 7 bytes, so the length is no multiple of a page or buffer size.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // Since 131 is odd, the pattern goes through all 256 byte values before it repeats, and a
    // piece written at the wrong place shows up.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    const int fd = durable_file::create_new(dir_, ".target.tmp", 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(durable_file::write_all(fd, big));
    // An empty write counts as success and must add nothing, as the later comparison with big
    // confirms.
    EXPECT_TRUE(durable_file::write_all(fd, ""));
    ::close(fd);
    EXPECT_EQ(durable_file::rename_and_sync(dir_, ".target.tmp", "target"), durable_file::Replaced::kDurably);
    EXPECT_EQ(contents("target"), big);
    EXPECT_NE(::access(at(".target.tmp").c_str(), F_OK), 0);
}

TEST_F(DurableFileTest, AFailedRenameLeavesTheTargetAsItWas) {
    put("target", "old contents");
    // The source does not exist, so the rename itself fails and the target has to keep its old
    // contents.
    EXPECT_EQ(durable_file::rename_and_sync(dir_, "missing", "target"), durable_file::Replaced::kNotRenamed);
    EXPECT_EQ(contents("target"), "old contents");
}

TEST_F(DurableFileTest, ARenameInADirectoryThatCannotBeSyncedIsReportedSo) {
    // A path-only descriptor names the directory for the rename but cannot sync it.
    put("source", "new");
    const int path_only = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(path_only, 0);
    EXPECT_EQ(durable_file::rename_and_sync(path_only, "source", "target"), durable_file::Replaced::kNotSynced);
    ::close(path_only);
    // kNotSynced does not mean undone: the rename has already happened, so the target shows the
    // new contents.
    EXPECT_EQ(contents("target"), "new");
}

TEST(DurableFileWrite, AWriteToAClosedPipeFails) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // Without a reader the write fails (EPIPE; SIGPIPE is ignored for the test).
    auto* const previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(durable_file::write_all(fds[1], "lost"));
    ::signal(SIGPIPE, previous);
    ::close(fds[1]);
}

}  // namespace
}  // namespace skelda::core
