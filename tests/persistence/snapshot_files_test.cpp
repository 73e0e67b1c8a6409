/*
 * Checks the life of the temporary files a snapshot is written to: creation beside the target,
 * replacement of the target on install(), and removal of files left by dead writers. A lock held
 * on the open file marks its writer as alive. The cleanup takes a directory descriptor and removes
 * unlocked files that match the name pattern and hold snapshot data or nothing. The fixture makes
 * a directory of its own the working directory, so relative names land there.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/codec/snapshot_files.h"

namespace skelda::core {
namespace {

namespace fs = std::filesystem;

class SnapshotTemporaries : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("skelda-tmpfiles-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        old_ = fs::current_path();
        fs::current_path(dir_);
        // Opened after the change of directory, so that "." is the test's own directory; the
        // cleanup works through this descriptor.
        fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override {
        ::close(fd_);
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // The stream is a temporary, flushed and closed at the end of the statement, so the bytes are
    // in the file on return.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Whether some open file description holds a lock on the file.
    static bool locked(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // flock conflicts between separate opens of a file even within one process, so this fresh
        // descriptor can detect a lock held by the test itself. If the attempt succeeds, closing
        // the descriptor drops the lock again.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
    fs::path dir_, old_;
    int fd_ = -1;
};

TEST(SnapshotTemporaryNames, OnlyTheFormTheWriterMakes) {
    // Accepted is a non-empty target, ".tmp." and 16 lower-case hex digits at the end. Among the
    // refused names are ones with 15 and 17 digits, upper case and a 'g'. In the doubled name the
    // first suffix belongs to the target.
    const std::pair<const char*, bool> cases[] = {
        {"dump.scsn.tmp.0123456789abcdef", true},
        {"a.tmp.ffffffffffffffff", true},
        {"x.tmp.0123456789abcdef.tmp.0000000000000000", true},
        {".tmp.0123456789abcdef", false},  // no target
        {"dump.scsn.tmp.0123456789abcde", false},
        {"dump.scsn.tmp.0123456789abcdef0", false},
        {"dump.scsn.tmp.0123456789ABCDEF", false},
        {"dump.scsn.tmp.0123456789abcdeg", false},
        {"dump.scsn.tmpx0123456789abcdef", false},
        {"dump.scsn", false},
        {"", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_snapshot_temporary_name(name), ok) << name;
}

TEST_F(SnapshotTemporaries, TemporaryIsLockedUntilItReplacesTheTarget) {
    write("sub/a.scsn", "old");
    std::optional<SnapshotTemporary> t = SnapshotTemporary::create("sub/a.scsn");
    ASSERT_TRUE(t);
    EXPECT_TRUE(is_snapshot_temporary_name(t->name())) << t->name();
    EXPECT_EQ(t->name().rfind("a.scsn.tmp.", 0), 0u);
    EXPECT_EQ(t->leaf(), "a.scsn");
    const fs::path temporary = dir_ / "sub" / t->name();
    EXPECT_TRUE(locked(temporary));
    // A live writer's file, even an empty one, is never taken for a stale one.
    const int sub = ::open("sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(remove_stale_snapshot_temporaries(sub).empty());
    ASSERT_EQ(::write(t->fd(), "SCSN new", 8), 8);
    EXPECT_EQ(read("sub/a.scsn"), "old");
    EXPECT_TRUE(t->install());
    EXPECT_EQ(read("sub/a.scsn"), "SCSN new");
    EXPECT_EQ(names(dir_ / "sub"), std::vector<std::string>{"a.scsn"});
    // t is still in scope here, so install() itself must have given up the lock, not the
    // destructor.
    EXPECT_FALSE(locked("sub/a.scsn"));
    ::close(sub);

    // An abandoned temporary goes with its owner; a missing directory makes none.
    { std::optional<SnapshotTemporary> gone = SnapshotTemporary::create("b.scsn"); ASSERT_TRUE(gone); }
    { std::optional<SnapshotTemporary> moved = SnapshotTemporary::create("c.scsn");
      ASSERT_TRUE(moved);
      SnapshotTemporary owner = std::move(*moved);
      // The moved-from object holds descriptor -1; the lock, and the removal at the end of the
      // scope, go with owner.
      EXPECT_EQ(moved->fd(), -1);
      EXPECT_TRUE(locked(dir_ / owner.name()));
    }
    EXPECT_FALSE(SnapshotTemporary::create("missing/d.scsn"));
    EXPECT_EQ(names(dir_), std::vector<std::string>{"sub"});
}

TEST_F(SnapshotTemporaries, AForkedHolderKeepsTheFileUntilItDies) {
    // The save child inherits the descriptor: the lock lives on while either process holds it.
    const std::string name = "dump.scsn.tmp.00112233445566aa";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, "SCSN", 4), 4);
    // fork shares the open file description, so the parent's close below does not release the lock
    // while the child keeps its copy. From the child's start to the kill the parent uses EXPECT,
    // which does not return early and leave the child waiting in pause().
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(fd);  // the parent is gone; its child still writes
    EXPECT_TRUE(remove_stale_snapshot_temporaries(fd_).empty());
    EXPECT_TRUE(fs::exists(name));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kill takes effect asynchronously; waitpid has made sure that the child is gone and its
    // descriptor closed.
    const std::vector<RemovedTemporary> removed = remove_stale_snapshot_temporaries(fd_);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].name, name);
    EXPECT_EQ(removed[0].bytes, 4u);
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(SnapshotTemporaries, OnlyUnlockedSnapshotFilesOfThePatternAreRemoved) {
    // Files a and b go. c has foreign content, d has 15 digits and e lies in a subdirectory. The
    // link, the directory and the FIFO match by name but are not regular files. Opening a FIFO for
    // reading without O_NONBLOCK would wait for a writer, so h also shows that the scan does not
    // hang.
    write("a.scsn.tmp.0000000000000001", "SCSN\x04");
    write("b.scsn.tmp.0000000000000002", "");
    write("c.scsn.tmp.0000000000000003", "not a snapshot");
    write("d.scsn.tmp.000000000000004", "SCSN");
    write("sub/e.scsn.tmp.0000000000000005", "SCSN");
    write("target", "SCSN");
    fs::create_symlink(dir_ / "target", "f.scsn.tmp.0000000000000006");
    fs::create_directory("g.scsn.tmp.0000000000000007");
    ASSERT_EQ(::mkfifo("h.scsn.tmp.0000000000000008", 0644), 0);
    std::vector<std::string> removed;
    for (const RemovedTemporary& r : remove_stale_snapshot_temporaries(fd_)) removed.push_back(r.name);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"a.scsn.tmp.0000000000000001", "b.scsn.tmp.0000000000000002"}));
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"c.scsn.tmp.0000000000000003", "d.scsn.tmp.000000000000004",
                                                     "f.scsn.tmp.0000000000000006", "g.scsn.tmp.0000000000000007",
                                                     "h.scsn.tmp.0000000000000008", "sub", "target"}));
    EXPECT_EQ(read("target"), "SCSN");
    EXPECT_TRUE(fs::exists("sub/e.scsn.tmp.0000000000000005"));
}

}  // namespace
}  // namespace skelda::core
