// SAVE and BGSAVE through the command frame: the background child belongs to the server's state
// that the options point at, and a Store used without a server run never forks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "command/resp_harness.h"
#include "command/server_state.h"

namespace skelda::core::testing {
namespace {

namespace fs = std::filesystem;

const std::string kInProgress = "ERR background snapshot already in progress";

// Each test runs inside its own temporary directory, so the bare file names given to the commands
// land there. The 2000 keys go straight into the store, bypassing the commands, and that number is
// what keys_in must read back.
class SnapshotCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; the directory is
        // cleared first in case an earlier run left one with the same id.
        dir_ = fs::temp_directory_path() / ("skelda-snapcmd-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
        for (int i = 0; i < 2000; ++i) h.store.set("k" + std::to_string(i), std::to_string(i));
    }
    void TearDown() override {
        // Step out of the directory before deleting it, so the process is never left in a removed
        // working directory.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    std::uint64_t keys_in(const std::string& path) {
        // Loads into a separate store, so the count comes from the file and not from the keys
        // still in h.store.
        Store loaded(StoreOptions{});
        std::ifstream in(path, std::ios::binary);
        return loaded.load(in).keys;
    }

    RespHarness h;
    fs::path dir_, old_;
};

TEST_F(SnapshotCommands, OneBackgroundChildAtATimeUntilTheServerReapsIt) {
    Connection& c = h.connect();
    EXPECT_EQ(h.run(c, {"BGSAVE", "bg.scsn"}), simple("Background saving started"));
    ASSERT_TRUE(h.server.snapshots.save_running());
    // Until the loop reaps the child, every snapshot command is refused, whatever the child did.
    run_steps(h, c,
              {
                  {{"BGSAVE", "other.scsn"}, err(kInProgress)},
                  {{"SAVE", "fg.scsn"}, err(kInProgress)},
                  {{"SKELDA.BGSAVE", "other.scsn"}, err(kInProgress)},
              });
    // The result stays empty until the child has ended and been collected, so poll every
    // millisecond.
    std::optional<BackgroundSaveResult> reaped;
    while (!(reaped = h.server.snapshots.reap_background_save())) ::usleep(1000);
    EXPECT_TRUE(reaped->success);
    EXPECT_EQ(reaped->path, "bg.scsn");
    EXPECT_EQ(keys_in("bg.scsn"), 2000u);
    // The refused commands must not have created their files either.
    EXPECT_FALSE(fs::exists("other.scsn"));
    EXPECT_FALSE(fs::exists("fg.scsn"));
    EXPECT_EQ(h.run(c, {"SAVE", "fg.scsn"}), ok());
    EXPECT_EQ(keys_in("fg.scsn"), 2000u);
}

TEST_F(SnapshotCommands, WithoutAServerSaveWritesAndBgsaveIsRefused) {
    // Set before any command runs. SAVE works in this process and needs no server state, while
    // BGSAVE is refused before it writes anything.
    h.base_options.server = nullptr;
    Connection& c = h.connect();
    run_steps(
        h, c,
        {
            {{"BGSAVE", "bg.scsn"},
             err("ERR BGSAVE is unavailable while a transport that cannot survive fork is active; use SAVE")},
            {{"SAVE", "fg.scsn"}, ok()},
        });
    EXPECT_FALSE(fs::exists("bg.scsn"));
    EXPECT_EQ(keys_in("fg.scsn"), 2000u);
}

}  // namespace
}  // namespace skelda::core::testing
