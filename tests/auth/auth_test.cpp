/*
 * Checks that auth files load, are refused with an exact message, and are edited as expected. A
 * file is a format header line followed by lines of username, tab and Argon2id hash. The fixture
 * gives a test its own temporary directory and one path in it; tests write raw bytes there, load
 * or edit through the library, and compare the exception text, the entries or the bytes left on
 * disk. Ready-made hashes are built at minimum cost, while the upsert calls pay for the library's
 * own parameters.
 */
#include "auth/auth.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skelda::core {
namespace {

namespace fs = std::filesystem;

// Cheapest Argon2id parameters: the reader accepts any hash libsodium recognises, and the tests
// must not spend 64 MiB per verification.
std::string cheap_hash(const std::string& password) {
    // libsodium must be initialised before its other functions are used. The hash gets a random
    // salt, so two calls with one password give different strings and tests keep the result in a
    // variable to compare it.
    initialize_sodium();
    // The constant counts the terminating zero, so the return below can build the string from the
    // buffer without a length.
    char out[crypto_pwhash_STRBYTES] = {};
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                    crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
              0);
    return out;
}

class AuthFileTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template is a writable array and is
    // copied into dir_ only after the call. path_ names a file that does not exist yet, which the
    // first upsert test relies on.
    void SetUp() override {
        char templ[] = "/tmp/skelda-auth-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = (dir_ / "users.auth").string();
    }
    // remove_all deletes symlinks themselves without following them, so the link tests clean up in
    // the same way.
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the whole file and sets its mode. The default is 0600 because the loader refuses a
    // file that group or others can access.
    void write_file(const std::string& content, mode_t mode = 0600) {
        {
            // The inner block closes the stream, and so flushes the content, before the mode
            // changes and before a load reads the file.
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << content;
        }
        // A new file gets its mode from the umask and an existing one keeps its old mode, so the
        // mode is set explicitly after each write.
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    std::string read_file() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Returns the message of the exception that loading path_ throws, or an empty string when it
    // loads. Exceptions not derived from std::runtime_error pass through and fail the test.
    std::string load_error() const {
        try {
            (void)AuthDatabase::load(path_);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(AuthFileTest, MalformedFilesGiveTheirMessageAndLine) {
    const std::string h = cheap_hash("pw");
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty file", "", "auth file has an unsupported or missing format header"},
        {"starts with LF", "\nskelda-core-auth-v1\n",
         "auth file has an unsupported or missing format header"},
        {"header with space", "skelda-core-auth-v1 \n",
         "auth file has an unsupported or missing format header"},
        {"other version", "skelda-core-auth-v2\n", "auth file has an unsupported or missing format header"},
        {"header only", "skelda-core-auth-v1\n", "auth file must contain at least one user"},
        {"header only CRLF", "skelda-core-auth-v1\r\n", "auth file must contain at least one user"},
        {"header without LF", "skelda-core-auth-v1", "auth file must contain at least one user"},
        {"no tab", "skelda-core-auth-v1\nalice\n", "malformed auth entry on line 2"},
        {"two tabs", "skelda-core-auth-v1\nalice\t" + h + "\tmore\n", "malformed auth entry on line 2"},
        {"empty hash", "skelda-core-auth-v1\nalice\t\n", "invalid password hash on line 2"},
        {"bad hash", "skelda-core-auth-v1\nalice\tnot-a-hash\n", "invalid password hash on line 2"},
        {"blank and CR lines count", "skelda-core-auth-v1\n\n\r\nalice\n", "malformed auth entry on line 4"},
        {"empty name", "skelda-core-auth-v1\n\t" + h + "\n",
         "username must be 1-256 printable, non-whitespace ASCII bytes"},
        {"name with space", "skelda-core-auth-v1\nal ice\t" + h + "\n",
         "username must be 1-256 printable, non-whitespace ASCII bytes"},
        {"name with 0x80", "skelda-core-auth-v1\nal\x80ice\t" + h + "\n",
         "username must be 1-256 printable, non-whitespace ASCII bytes"},
        {"name of 257 bytes", "skelda-core-auth-v1\n" + std::string(257, 'a') + "\t" + h + "\n",
         "username must be 1-256 printable, non-whitespace ASCII bytes"},
        {"duplicate", "skelda-core-auth-v1\nalice\t" + h + "\nbob\t" + h + "\nalice\t" + h + "\n",
         "duplicate auth username on line 4"},
    };
    for (const auto& c : cases) {
        write_file(c.content);
        EXPECT_EQ(load_error(), c.message) << c.name;
    }
}

TEST_F(AuthFileTest, AcceptsCrLfMixedCaseNamesAndMissingFinalLineEnd) {
    const std::string h = cheap_hash("secret");
    // Mixes CRLF ends, a blank LF line and a last entry that stops at the end of the file.
    write_file("skelda-core-auth-v1\r\nAlice\t" + h + "\r\n\nalice\t" + h);
    const auto db = AuthDatabase::load(path_);
    // The blank line adds no entry, and Alice and alice are two users because names compare with
    // case.
    ASSERT_EQ(db.size(), 2u);
    EXPECT_EQ(db.entries()[0].username, "Alice");
    EXPECT_EQ(db.entries()[1].username, "alice");
    EXPECT_EQ(db.entries()[1].hash, h);
    EXPECT_TRUE(db.verify("alice", "secret"));
    EXPECT_FALSE(db.verify("alice", "Secret"));
    EXPECT_FALSE(db.verify("ALICE", "secret"));
    EXPECT_FALSE(db.verify("nobody", "secret"));
}

TEST_F(AuthFileTest, RefusesUnsafeFiles) {
    const std::string good = "skelda-core-auth-v1\nalice\t" + cheap_hash("pw") + "\n";

    // Group read alone is enough for a refusal, even though the content is valid.
    write_file(good, 0640);
    EXPECT_EQ(load_error(),
              "auth file '" + path_ + "' must not be accessible by group or other users (use chmod 600)");
    // The owner's write bit is not required: 0400 loads, which the empty string shows.
    write_file(good, 0400);
    EXPECT_EQ(load_error(), "");

    // The link points to the file that has just loaded, so the refusal can come only from the link
    // itself.
    const std::string link = (dir_ / "link.auth").string();
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    try {
        (void)AuthDatabase::load(link);
        FAIL() << "symlink accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open auth file '" + link + "': " + std::strerror(ELOOP));
    }

    const std::string missing = (dir_ / "missing").string();
    try {
        (void)AuthDatabase::load(missing);
        FAIL() << "missing file accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open auth file '" + missing + "': " + std::strerror(ENOENT));
    }

    // Mode 0700 has no group or other bits, so the file type is what gets reported, not the
    // permissions.
    const std::string sub = (dir_ / "sub").string();
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    try {
        (void)AuthDatabase::load(sub);
        FAIL() << "directory accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "auth path is not a regular file");
    }

    // A FIFO with no writer must be refused at once, not block the load in open(); the child's
    // alarm turns a hang into a failure.
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child leaves through _exit, so it runs no fixture teardown that would delete the
    // directory under the parent. Its status is 0 for the right message, 1 for another message and
    // 2 if the FIFO was accepted.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        try {
            (void)AuthDatabase::load(fifo);
        } catch (const std::runtime_error& e) {
            ::_exit(std::string(e.what()) == "auth path is not a regular file" ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by its alarm has been signalled and has not exited, so WIFEXITED is false and
    // the check fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    if (::geteuid() == 0) {  // only root can hand the file to another owner
        // The file still has mode 0400 from above; root can open it for writing anyway, and this
        // call puts it back to 0600 so that ownership is the one thing wrong. The group argument
        // of -1 below leaves the group as it is.
        write_file(good);
        ASSERT_EQ(::chown(path_.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(load_error(), "auth file must be owned by the server user");
    }
}

// The limit is inclusive: 16 * 1024 * 1024 = 16,777,216 bytes load and one byte more is refused.
// The padding is line feeds, since blank lines add no entries and cannot cause another error.
TEST_F(AuthFileTest, SixteenMebibytesIsTheLargestFile) {
    const std::string head = "skelda-core-auth-v1\nalice\t" + cheap_hash("pw") + "\n";
    std::string content = head + std::string(16u * 1024u * 1024u - head.size(), '\n');
    write_file(content);
    EXPECT_EQ(load_error(), "");
    write_file(content + "\n");
    EXPECT_EQ(load_error(), "auth file is too large");
}

TEST(AuthDatabaseTest, WipeAndNameRule) {
    // A null pointer must be tolerated even with a nonzero length; a crash here would end the test
    // program.
    secure_zero_memory(nullptr, 10);
    char buf[4] = {'a', 'b', 'c', 'd'};
    secure_zero_memory(buf, 0);
    EXPECT_EQ(buf[0], 'a');
    secure_zero_memory(buf, sizeof buf);
    for (char c : buf) EXPECT_EQ(c, 0);

    // '!' (0x21) and '~' (0x7e) are the ends of the allowed byte range, and 0x7f below is the
    // first byte past it. Lengths 256 and 257 lie on either side of the limit.
    EXPECT_TRUE(valid_auth_username("!"));
    EXPECT_TRUE(valid_auth_username(std::string(256, '~')));
    EXPECT_FALSE(valid_auth_username(""));
    EXPECT_FALSE(valid_auth_username(std::string(257, 'a')));
    EXPECT_FALSE(valid_auth_username("a\tb"));
    EXPECT_FALSE(valid_auth_username("a\x7f"));
}

// Each upsert hashes with the full 64 MiB Argon2id cost, so this test keeps their number small.
TEST_F(AuthFileTest, UpsertCreatesSortsAndReplaces) {
    // Upsert returns false when it adds a user and true when it replaces one. Here it also has to
    // create the file.
    EXPECT_FALSE(upsert_auth_user(path_, "carol", "pw1"));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An unsorted file on disk comes back sorted after an update; other hashes stay as they were.
    const std::string hb = cheap_hash("b"), ha = cheap_hash("a");
    // Carol's hash is read before the next line overwrites the file that holds it.
    const auto carol = AuthDatabase::load(path_).entries()[0].hash;
    write_file("skelda-core-auth-v1\nzed\t" + hb + "\ncarol\t" + carol + "\nadam\t" + ha + "\n");
    EXPECT_TRUE(upsert_auth_user(path_, "carol", "pw2"));
    const auto db = AuthDatabase::load(path_);
    ASSERT_EQ(db.size(), 3u);
    EXPECT_EQ(db.entries()[0].username, "adam");
    // Adam and zed keep their minimum-cost hashes, so an update does not rehash the other users.
    EXPECT_EQ(db.entries()[0].hash, ha);
    EXPECT_EQ(db.entries()[1].username, "carol");
    EXPECT_EQ(db.entries()[2].hash, hb);
    EXPECT_TRUE(db.verify("carol", "pw2"));
    EXPECT_FALSE(db.verify("carol", "pw1"));
    // m counts KiB, so 65536 is 64 MiB. rfind with position 0 is a prefix test.
    EXPECT_TRUE(db.entries()[1].hash.rfind("$argon2id$v=19$m=65536,t=2,", 0) == 0) << db.entries()[1].hash;

    // No temporary file may remain beside the auth file once an update has finished.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(AuthFileTest, EditRefusalsLeaveTheFileUnchanged) {
    // Runs one edit and returns its exception text, or an empty string when nothing was thrown.
    auto error_of = [&](auto&& op) -> std::string {
        try {
            op();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // Argument checks come before the lock file is touched.
    EXPECT_EQ(error_of([&] { upsert_auth_user(path_, "bad name", "pw"); }),
              "username must be 1-256 printable, non-whitespace ASCII bytes");
    EXPECT_EQ(error_of([&] { upsert_auth_user(path_, "alice", ""); }), "password must not be empty");
    EXPECT_FALSE(fs::exists(path_ + ".lock"));

    // The lock file is created before the auth file is opened, so it exists afterwards although
    // the removal failed.
    EXPECT_EQ(error_of([&] { remove_auth_user(path_, "alice", "pw"); }),
              "cannot open auth file '" + path_ + "': " + std::strerror(ENOENT));
    EXPECT_TRUE(fs::exists(path_ + ".lock"));

    write_file("skelda-core-auth-v1\n");
    EXPECT_EQ(error_of([&] { remove_auth_user(path_, "alice", "pw"); }), "auth file contains no users");

    const std::string only = "skelda-core-auth-v1\nalice\t" + cheap_hash("right") + "\n";
    write_file(only);
    // The password is checked before the last-user rule, so a wrong password does not reveal that
    // alice is the only user. An unknown name gets the same text as a wrong password.
    EXPECT_EQ(error_of([&] { remove_auth_user(path_, "alice", "wrong"); }),
              "username or password does not match");
    EXPECT_EQ(error_of([&] { remove_auth_user(path_, "alice", "right"); }),
              "cannot remove the last auth user");
    EXPECT_EQ(error_of([&] { remove_auth_user(path_, "nobody", "right"); }),
              "username or password does not match");
    EXPECT_EQ(read_file(), only);

    // The link's target does not exist; a create that followed the link would make "nowhere",
    // which the last check rules out.
    const std::string link = (dir_ / "dangling").string();
    ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(error_of([&] { upsert_auth_user(link, "alice", "pw"); }),
              "cannot open auth file '" + link + "': " + std::strerror(ELOOP));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Unlike upsert, which sorts by name, removal leaves the remaining lines in file order; zed before
// adam would show a sort.
TEST_F(AuthFileTest, RemoveKeepsTheOrderOfTheOthers) {
    const std::string hz = cheap_hash("z"), hm = cheap_hash("m"), ha = cheap_hash("a");
    write_file("skelda-core-auth-v1\nzed\t" + hz + "\nmid\t" + hm + "\nadam\t" + ha + "\n");
    remove_auth_user(path_, "mid", "m");
    EXPECT_EQ(read_file(), "skelda-core-auth-v1\nzed\t" + hz + "\nadam\t" + ha + "\n");
}

}  // namespace
}  // namespace skelda::core
