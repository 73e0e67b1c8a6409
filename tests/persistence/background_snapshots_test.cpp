/*
 * Runs real background saves in a scratch directory and checks the files they leave behind. A save
 * is started on a populated Store, a forked child writes a temporary file, and the target changes
 * only once the parent has reaped a child that succeeded. The tests stop that sequence at
 * different points: before the reap, after the child is killed, when no temporary can be created,
 * and when the parent itself dies. Target names are relative, so the fixture's change of working
 * directory must come before any save.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/background_snapshots.h"
#include "store/store.h"

namespace skelda::core {
namespace {

namespace fs = std::filesystem;

class BackgroundSaveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrently running test processes apart; clearing the directory
        // first drops what an earlier process with the same id left.
        dir_ = fs::temp_directory_path() / ("skelda-bgfiles-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
        for (int i = 0; i < 20000; ++i) store_.set("k" + std::to_string(i), std::string(100, 'v'));
    }
    void TearDown() override {
        // Step out before deleting, or the process would be left in a removed working directory.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n.find(".tmp.") != std::string::npos) out.push_back(n);
        }
        return out;
    }
    std::string snapshot() const {
        std::ostringstream out;
        store_.save(out, true);
        return out.str();
    }
    // Polls every millisecond without a limit, so call it only when a started save has yet to be
    // reaped; otherwise it never returns.
    static BackgroundSaveResult reap(BackgroundSnapshots& children) {
        std::optional<BackgroundSaveResult> reaped;
        while (!(reaped = children.reap_background_save())) ::usleep(1000);
        return *reaped;
    }
    fs::path dir_, old_;
    Store store_{StoreOptions{}};
};

TEST_F(BackgroundSaveFiles, TheParentRenamesOnlyAfterReapingASuccessfulChild) {
    { std::ofstream("bg.scsn") << "old"; }
    BackgroundSnapshots children;
    ASSERT_EQ(children.start_background_save(store_, "bg.scsn", true), BackgroundSaveStatus::started);
    // The child has finished, but nobody has seen it yet: the target is still the old file.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child reapable, so that reap() below can still
    // collect its status.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(children.save_pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, 0);
    EXPECT_EQ(read("bg.scsn"), "old");
    ASSERT_EQ(temporaries().size(), 1u);
    // The store has not changed since the fork, so saving it here with the same flag must give the
    // child's bytes.
    EXPECT_EQ(read(temporaries()[0]), snapshot());
    const BackgroundSaveResult done = reap(children);
    EXPECT_TRUE(done.success);
    EXPECT_EQ(done.path, "bg.scsn");
    EXPECT_EQ(read("bg.scsn"), snapshot());
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(children.last_background_save_ok());
}

TEST_F(BackgroundSaveFiles, FailuresKeepTheTargetAndLeaveNoTemporary) {
    { std::ofstream("bg.scsn") << "old"; }
    BackgroundSnapshots children;
    const std::int64_t started_at = children.last_save_unix();
    EXPECT_GE(started_at, static_cast<std::int64_t>(std::time(nullptr)) - 5);

    // A child killed before it finished.
    ASSERT_EQ(children.start_background_save(store_, "bg.scsn", true), BackgroundSaveStatus::started);
    ::kill(children.save_pid(), SIGKILL);
    BackgroundSaveResult done = reap(children);
    EXPECT_FALSE(done.success);
    EXPECT_FALSE(children.last_background_save_ok());
    EXPECT_EQ(read("bg.scsn"), "old");
    EXPECT_TRUE(temporaries().empty());

    // No temporary can be made: answered as started, reported failed by the next reap, no child.
    ASSERT_EQ(children.start_background_save(store_, "missing/x.scsn", true), BackgroundSaveStatus::started);
    EXPECT_FALSE(children.save_running());
    // The failed start still occupies the slot until its result is reaped, so another start is
    // refused although no process runs.
    EXPECT_EQ(children.start_background_save(store_, "bg.scsn", true), BackgroundSaveStatus::child_running);
    const std::optional<BackgroundSaveResult> unforked = children.reap_background_save();
    ASSERT_TRUE(unforked);
    EXPECT_FALSE(unforked->success);
    EXPECT_EQ(unforked->path, "missing/x.scsn");
    // A result is handed out once; the second reap finds nothing.
    EXPECT_FALSE(children.reap_background_save());
    EXPECT_EQ(children.last_save_unix(), started_at);

    // A success clears the failure.
    ASSERT_EQ(children.start_background_save(store_, "bg.scsn", true), BackgroundSaveStatus::started);
    EXPECT_TRUE(reap(children).success);
    EXPECT_TRUE(children.last_background_save_ok());
    EXPECT_GE(children.last_save_unix(), started_at);
}

TEST_F(BackgroundSaveFiles, AnOrphanedChildDiesWithItsParentAndReplacesNothing) {
    { std::ofstream("bg.scsn") << "newer"; }
    // Adds about 20 MB of values, so that the child is likely to be caught in the middle of
    // writing.
    for (int i = 0; i < 200000; ++i) store_.set("pad" + std::to_string(i), std::string(100, 'p'));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // This branch ends by _exit or SIGKILL and never returns to the test framework, whose TearDown
    // would delete the shared directory.
    if (parent == 0) {
        // A server that starts a save and is killed while its child still writes.
        BackgroundSnapshots children;
        if (children.start_background_save(store_, "bg.scsn", true) != BackgroundSaveStatus::started) ::_exit(1);
        const pid_t child = children.save_pid();
        // Stopped once it has written, so that it is past its start-up and still writing.
        for (bool writing = false; !writing;) {
            for (const auto& e : fs::directory_iterator(".")) {
                std::error_code ec;
                if (e.path().filename().string().find(".tmp.") != std::string::npos && e.file_size(ec) > 0)
                    writing = true;
            }
        }
        ::kill(child, SIGSTOP);
        (void)!::write(pipe_fds[1], &child, sizeof child);
        ::kill(::getpid(), SIGKILL);
    }
    ::close(pipe_fds[1]);
    // With the write end closed here, a forked parent that exits early gives end of file, and the
    // read fails the assertion instead of blocking.
    pid_t child = -1;
    ASSERT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_fds[0]);
    ::waitpid(parent, nullptr, 0);
    // Gone, or a zombie of whoever adopted it.
    auto alive = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The state letter follows the last ')' and a space; in "123 (x) Z 1" the ')' is at 6 and
        // the state at 8. Searching from the end copes with a ')' in the process name. A vanished
        // process gives empty text, which counts as dead.
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
    };
    // The child is still stopped, and a stopped process can be ended by SIGKILL without being
    // continued. Allow about three seconds for that.
    for (int i = 0; i < 3000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool survived = alive();
    if (survived) {
        ::kill(child, SIGCONT);  // let it show what an orphan would do
        for (int i = 0; i < 10000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(child, SIGKILL);
    }
    EXPECT_FALSE(survived) << "the save child outlived its parent";
    EXPECT_EQ(read("bg.scsn"), "newer");
    // What it left is stale now: unlocked, and removed by the next cleanup.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(remove_stale_snapshot_temporaries(dir).size(), 1u);
    ::close(dir);
    EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace skelda::core
