/*
 * Exercises a file-backed shared ring from size parsing up to a client talking to an echoing
 * creator thread. The file holds a header page, a request region and a reply region; a producer
 * puts records at the write position, and a consumer follows with front, then pop. Several tests
 * write straight into the header or a region to set up positions, creator pids or records that the
 * normal calls would not leave there. Positions keep counting past the region's end instead of
 * wrapping, so a valid one can exceed the capacity.
 */
#include "server/ring/ring.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>

namespace skelda::core::ring {
namespace {

// The process id keeps two test runs on one machine from using each other's files.
std::string temp_path(const char* name) {
    return "/tmp/skelda-ring-test-" + std::to_string(::getpid()) + "-" + name;
}

// Reserves a name, not a file: the path is cleared on entry, so a leftover from a killed run
// cannot affect the test, and again on exit. unlink does not follow links, so a symbolic link at
// the path goes and its target stays.
struct TempFile {
    explicit TempFile(const char* name) : path(temp_path(name)) { ::unlink(path.c_str()); }
    ~TempFile() { ::unlink(path.c_str()); }
    std::string path;
};

// Plain, non-atomic access to a header word. The thread that writes through it must own that word
// at the time, or publish the change afterwards with a release store, as the handshake test does.
std::uint64_t* word(const Mapping& m, std::uint64_t offset) {
    return reinterpret_cast<std::uint64_t*>(m.header + offset);
}

// Suffixes are powers of 1024 in either case, and the whole text must parse: a sign, a space, a
// fraction or trailing letters give nullopt. Zero is a valid result, so callers have to tell it
// apart from a failure.
TEST(RingParseSize, Table) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // The last three rows sit on the 64-bit limit. 18446744073709551615 is 2^64 - 1 and still
    // fits. 17179869184 is 2^34, and the g suffix multiplies by 2^30, so the product is 2^64 and
    // must be refused rather than wrap to 0.
    const Case cases[] = {
        {"4kb", 4096},
        {"4KB", 4096},
        {"4Kb", 4096},
        {"1m", 1048576},
        {"2g", 2147483648ull},
        {"512", 512},
        {"512b", 512},
        {"0", 0},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"-1", std::nullopt},
        {"4 kb", std::nullopt},
        {"4kib", std::nullopt},
        {"1.5m", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"17179869184g", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_size(c.text), c.expected) << c.text;
}

TEST(RingFile, CreateWritesHeaderAndOpenAttaches) {
    TempFile f("create");
    auto m = Mapping::create(f.path, 4096, 4096, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::memcmp(m->header, "SRNG", 4), 0);
    struct stat st;
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One page for the header, then 4096 bytes in each direction.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), page_size() + 8192);
    // The pid in the header is what a later create consults to decide whether the ring still
    // belongs to a running server.
    EXPECT_EQ(m->creator_pid(), static_cast<std::uint32_t>(::getpid()));
    auto c = Mapping::open(f.path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request_bytes, 4096u);
    // Mirroring is a request that may not be granted, so the opener is compared with what the
    // creator got, not with true.
    EXPECT_EQ(c->mirrored, m->mirrored);
    // A mapping with a file_path removes that file when destroyed. An opener must not hold one, or
    // a departing client would delete the server's ring.
    EXPECT_TRUE(c->file_path.empty());
}

TEST(RingFile, OpenRefusesBadHeaders) {
    TempFile f("badheader");
    {
        // The mapping ends with this block but the file stays, because create leaves file_path
        // unset; the altered version is therefore what open reads below.
        auto m = Mapping::create(f.path, 4096, 4096, false);
        ASSERT_TRUE(m);
        const std::uint32_t version = 2;
        std::memcpy(m->header + layout::kVersionOffset, &version, 4);
    }
    EXPECT_FALSE(Mapping::open(f.path));
    {
        // Creating again rewrites the header, which clears the bad version and leaves the length
        // as the one thing wrong in the next check. The recorded creator is this very process,
        // which does not count as another live owner.
        auto m = Mapping::create(f.path, 4096, 4096, false);
        ASSERT_TRUE(m);
    }
    // Keeps the header and the request region but just 100 of the 4096 reply bytes. Mapping such a
    // file would succeed, and touching pages wholly past its end would raise SIGBUS, so the length
    // has to be checked at open.
    ASSERT_EQ(::truncate(f.path.c_str(), static_cast<off_t>(page_size() + 4096 + 100)), 0);
    EXPECT_FALSE(Mapping::open(f.path)) << "file shorter than reply_offset + reply_bytes";
}

TEST(RingFile, CreateShrinksReusedLargerFile) {
    TempFile f("shrink");
    // The temporary mapping is gone at the end of this statement, leaving a file of one page plus
    // 131072 bytes for the next create to cut down.
    ASSERT_TRUE(Mapping::create(f.path, 65536, 65536, false));
    auto m = Mapping::create(f.path, 4096, 4096, false);
    ASSERT_TRUE(m);
    struct stat st;
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), page_size() + 8192);
    EXPECT_TRUE(Mapping::open(f.path));
}

TEST(RingFile, CreateRefusesUnsafeTargets) {
    TempFile f("unsafe");
    TempFile target("unsafe-target");
    // A ring whose creator still runs (our parent process stands in for another server).
    {
        auto m = Mapping::create(f.path, 4096, 4096, false);
        ASSERT_TRUE(m);
        // The parent is a process that is certainly not this one and is normally still running,
        // which is what the busy check needs.
        const std::uint32_t other = static_cast<std::uint32_t>(::getppid());
        std::memcpy(m->header + layout::kCreatorPidOffset, &other, 4);
    }
    errno = 0;
    EXPECT_FALSE(Mapping::create(f.path, 4096, 4096, false));
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_FALSE(Mapping::create_hugetlb(f.path, 4096, false));
    EXPECT_EQ(errno, EBUSY) << "the huge-page form does not replace a live ring either";
    EXPECT_EQ(::access(f.path.c_str(), F_OK), 0);
    // A dead creator's ring is taken over.
    {
        auto m = Mapping::open(f.path);
        ASSERT_TRUE(m);
        // Far above the largest pid Linux hands out, so no process can have it.
        const std::uint32_t gone = 0x7ffffff0u;
        std::memcpy(m->header + layout::kCreatorPidOffset, &gone, 4);
    }
    EXPECT_TRUE(Mapping::create(f.path, 4096, 4096, false));
    // Never through a symbolic link, never another user's file.
    ::unlink(f.path.c_str());
    // The target does not exist at this point. An open with O_CREAT that followed the link would
    // create it, which the access check below would notice.
    ASSERT_EQ(::symlink(target.path.c_str(), f.path.c_str()), 0);
    EXPECT_FALSE(Mapping::create(f.path, 4096, 4096, false));
    EXPECT_NE(::access(target.path.c_str(), F_OK), 0) << "nothing created through the link";
    ::unlink(f.path.c_str());
    // A file that others may read or write (or already hold open) is refused, whatever its
    // size, and left as it was; one only its owner may use is taken.
    for (const mode_t mode : {0666, 0640, 0604, 0620}) {
        ::unlink(f.path.c_str());
        // O_EXCL guarantees a new, empty file, so the size check below can tell whether a refused
        // create had already resized it.
        const int fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // fchmod sets the mode exactly; a mode passed to open would first lose the bits in the
        // process's umask.
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
        errno = 0;
        EXPECT_FALSE(Mapping::create(f.path, 4096, 4096, false)) << std::oct << mode;
        EXPECT_EQ(errno, EACCES) << std::oct << mode;
        struct stat st {};
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "refused file not resized";
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
    // The file left by the last round, with mode 0620, is the one accepted here, so the mode alone
    // made the difference.
    ASSERT_EQ(::chmod(f.path.c_str(), 0600), 0);
    EXPECT_TRUE(Mapping::create(f.path, 4096, 4096, false));
    ::unlink(f.path.c_str());
    // Giving a file to another user needs root, so this part runs just in that case.
    if (::geteuid() == 0) {
        ASSERT_TRUE(Mapping::create(f.path, 4096, 4096, false));
        // The mode remains 0600, so the refusal can come from the owner alone, and it has its own
        // errno: EPERM, against EACCES for a loose mode.
        ASSERT_EQ(::chown(f.path.c_str(), 1, 1), 0);
        errno = 0;
        EXPECT_FALSE(Mapping::create(f.path, 4096, 4096, false));
        EXPECT_EQ(errno, EPERM);
    }
}

TEST(RingFile, OpenRefusesFilesTheCreatorWouldNotMake) {
    // A client writes its requests (credentials among them) into the file: one planted through
    // a link, by another user, or that others may read or write is refused with its reason, and
    // a refused file is not one the client waits for.
    TempFile f("open-checks");
    TempFile link("open-checks-link");
    ASSERT_TRUE(Mapping::create(f.path, 4096, 4096, false));
    // Starts non-empty to show that a successful open clears the text instead of leaving an older
    // reason in place.
    std::string refusal = "stale";
    EXPECT_TRUE(Mapping::open(f.path, &refusal));
    EXPECT_EQ(refusal, "");

    // The target is a ring that opened a moment ago, so the link itself is the reason for the
    // refusal.
    ASSERT_EQ(::symlink(f.path.c_str(), link.path.c_str()), 0);
    EXPECT_FALSE(Mapping::open(link.path, &refusal));
    EXPECT_EQ(refusal, "the ring file is a symbolic link");

    for (const mode_t mode : {0620, 0602, 0640, 0604, 0660}) {
        ASSERT_EQ(::chmod(f.path.c_str(), mode), 0);
        errno = 0;
        // Checked at both levels: the descriptor-level call must fail with its errno and reason,
        // and Mapping::open must pass the same reason on.
        EXPECT_EQ(detail::open_ring_file(f.path, refusal), -1) << std::oct << mode;
        EXPECT_EQ(errno, EACCES);
        char expected[64];
        // For mode 0620 the text ends in "(mode 0620)": four octal digits with a leading zero.
        std::snprintf(expected, sizeof expected, "the ring file is open to group or other users (mode %04o)",
                      static_cast<unsigned>(mode));
        EXPECT_EQ(refusal, expected);
        EXPECT_FALSE(Mapping::open(f.path, &refusal));
        EXPECT_EQ(refusal, expected);
    }
    ASSERT_EQ(::chmod(f.path.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(f.path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Mapping::open(f.path, &refusal));
        EXPECT_EQ(refusal, "the ring file is owned by another user (uid 65534)");
        // The owner goes back to root, so the open after this block succeeds with or without the
        // root part.
        ASSERT_EQ(::chown(f.path.c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(Mapping::open(f.path, &refusal));

    ASSERT_EQ(::unlink(f.path.c_str()), 0);
    // The FIFO has the right owner and mode, which leaves its type as the reason. Opening a FIFO
    // can wait for a peer at the other end, so an open that blocks would hang the test here.
    ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
    EXPECT_FALSE(Mapping::open(f.path, &refusal)) << "a FIFO neither blocks nor passes";
    EXPECT_EQ(refusal, "the ring file is not a regular file");

    // Missing, or a link to nothing: not there yet, no refusal.
    ASSERT_EQ(::unlink(f.path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(detail::open_ring_file(f.path, refusal), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(refusal, "");
    // The link still points at the path just removed. With its target present it was refused as a
    // link; now it counts as not there yet, and the reason is empty so that a client keeps
    // waiting.
    EXPECT_EQ(detail::open_ring_file(link.path, refusal), -1);
    EXPECT_EQ(refusal, "");
}

TEST(RingFile, MoveFromLeavesSourceEmpty) {
    TempFile f("move");
    auto m = Mapping::create(f.path, 4096, 4096, false);
    ASSERT_TRUE(m);
    // Setting the path makes this mapping the owner of the file, with the duty to remove it.
    m->file_path = f.path;
    {
        Mapping dst;
        // Ownership moves as a whole. If the source kept its path, destroying it would delete the
        // file under the destination.
        dst.move_from(*m);
        EXPECT_EQ(m->header, nullptr);
        EXPECT_TRUE(m->file_path.empty());
        m.reset();  // destroying the emptied source removes nothing
        EXPECT_EQ(::access(f.path.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(f.path.c_str(), F_OK), 0) << "the destination owned the path";
}

// Producer/consumer over a region in plain memory.
struct Stream {
    // Members are initialised in declaration order, so the positions and data must stay declared
    // before the producer and consumer, which take their addresses. For the same reason a Stream
    // must not be copied. The second capacity of bytes is room for mirrored access past the end;
    // plain memory does not echo it to the start.
    explicit Stream(std::uint64_t capacity, bool mirrored)
        : data(2 * capacity + 64, 0),
          producer(&read, &write, data.data(), capacity, mirrored),
          consumer(&read, &write, data.data(), capacity, mirrored) {}
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::vector<unsigned char> data;
    Producer producer;
    Consumer consumer;
};

TEST(RingRecords, MaxPayloadAndLengthError) {
    Stream s(4096, false);
    // The largest record fills half the region: 4096 / 2 = 2048, less 64 for the header line. An
    // empty unmirrored region can then take any valid record wherever the position stands: either
    // 2048 bytes remain before the end, or the part skipped and the record together stay below
    // 4096.
    EXPECT_EQ(s.producer.max_payload(), 1984u);
    EXPECT_TRUE(s.producer.send_record(std::string(1984, 'a'), [] { return true; }));
    try {
        // An oversized record throws instead of reporting a full ring, since no amount of draining
        // would make it fit.
        s.producer.send_record(std::string(1985, 'a'), [] { return true; });
        FAIL() << "no length error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(
            e.what(),
            "ring record (1985 bytes) exceeds the ring's maximum record size (1984 bytes); enlarge the ring");
    }
}

TEST(RingRecords, WrapMarkerOnlyInUnmirroredRegions) {
    // The unmirrored case comes first because GTEST_SKIP leaves the whole test when no mirror can
    // be mapped.
    for (bool mirrored : {false, true}) {
        TempFile f(mirrored ? "wrap-m" : "wrap-u");
        auto m = Mapping::create(f.path, 4096, 4096, mirrored);
        ASSERT_TRUE(m);
        if (mirrored && !m->mirrored) GTEST_SKIP() << "mirror mapping unavailable";
        *word(*m, layout::kRequestReadOffset) = 4032;
        *word(*m, layout::kRequestWriteOffset) = 4032;
        // Both positions are 4032, so the ring is empty with a single 64-byte line left before the
        // end of the region. They are set before the producer and consumer are made.
        Producer p = make_request_producer(*m);
        Consumer c = make_request_consumer(*m);
        // 100 bytes round up to two lines; with the header line the record takes 192 bytes.
        const std::string payload(100, 'p');
        ASSERT_TRUE(p.try_send_record(payload));
        std::uint64_t header_at_4032;
        std::memcpy(&header_at_4032, m->requests + 4032, 8);
        if (!mirrored) {
            EXPECT_EQ(header_at_4032, layout::kWrapMarkerWord);
            // The marker uses up the last line and the record starts again at the front of the
            // region: 4032 + 64 + 192 = 4288.
            EXPECT_EQ(p.position(), 4032u + 64 + 192);
        } else {
            EXPECT_EQ(header_at_4032, 100u);
            // The record starts in the last line and runs on into the second mapping, so nothing
            // is skipped: 4032 + 192 = 4224.
            EXPECT_EQ(p.position(), 4032u + 192);
        }
        auto r = c.front();
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r->payload), r->length), payload);
        c.pop();
        // One pop passes over both the marker and the record, otherwise the reader would fall
        // behind by 64 bytes.
        EXPECT_EQ(*word(*m, layout::kRequestReadOffset), p.position());
        EXPECT_FALSE(c.front());
    }
}

TEST(RingRecords, EmptyPayloadIsOneCacheLine) {
    Stream s(4096, false);
    ASSERT_TRUE(s.producer.try_send_record(""));
    EXPECT_EQ(s.write, 64u);
    auto r = s.consumer.front();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, 0u);
}

TEST(RingRecords, HostileRecordsAreReportedNotRead) {
    struct Case {
        const char* name;
        std::uint64_t header_word;
        std::uint64_t published;  // write position the hostile producer publishes
    };
    // Each row breaks one rule for a 4096-byte region. A length of 200 needs 64 + 256 = 320 bytes
    // where 128 are published. Adding 64 to 0xffffffff in 32 bits would wrap to 63 and look small.
    // The kind sits in the upper half of the word, so the row with kind 7 has a valid length of 10
    // and enough published bytes.
    const Case cases[] = {
        {"length above max payload", 1985, 4096},
        {"length past published extent", 200, 128},
        {"length 0xffffffff", 0xffffffffull, 4096},
        {"unknown kind", (std::uint64_t{7} << 32) | 10, 128},
        {"extent larger than region", 10, 1 << 20},
        {"extent ends inside a header", 0, 32},
        {"wrap marker with a length", layout::kWrapMarkerWord | 5, 4096},
    };
    for (const Case& c : cases) {
        Stream s(4096, false);
        std::memcpy(s.data.data(), &c.header_word, 8);
        s.write = c.published;
        EXPECT_FALSE(s.consumer.front()) << c.name;
        EXPECT_TRUE(s.consumer.bad_record()) << c.name;
        s.consumer.discard_all();
        EXPECT_FALSE(s.consumer.bad_record()) << c.name;
        // Discarding jumps to the published position without trusting any length on the way, which
        // is why it works even for an extent larger than the region.
        EXPECT_EQ(s.read, c.published) << c.name;
        EXPECT_FALSE(s.consumer.front()) << c.name << ": empty after the discard";
        EXPECT_FALSE(s.consumer.bad_record()) << c.name;
    }
    // A misaligned published position, once discarded, is reported once per new write.
    {
        Stream s(4096, false);
        s.write = 32;
        EXPECT_FALSE(s.consumer.front());
        s.consumer.discard_all();
        EXPECT_EQ(s.read, 32u);
        // Both positions are 32, so the ring is simply empty and there is nothing to report.
        EXPECT_FALSE(s.consumer.front());
        EXPECT_FALSE(s.consumer.bad_record());
        // A full line is now available, but the read position is still 32, not a multiple of 64,
        // so no record can start there.
        s.write = 32 + 64;
        EXPECT_FALSE(s.consumer.front());
        EXPECT_TRUE(s.consumer.bad_record());
    }
    // A wrap marker in a mirrored region cannot come from a valid producer.
    Stream m(4096, true);
    std::memcpy(m.data.data(), &layout::kWrapMarkerWord, 8);
    // The whole region is published, so the marker itself is what gets refused, not a short
    // extent.
    m.write = 4096;
    EXPECT_FALSE(m.consumer.front());
    EXPECT_TRUE(m.consumer.bad_record());
}

TEST(RingRecords, PopUsesTheLengthReadByFront) {
    Stream s(4096, false);
    ASSERT_TRUE(s.producer.try_send_record("abc"));
    ASSERT_TRUE(s.producer.try_send_record("def"));
    ASSERT_TRUE(s.consumer.front());
    const std::uint64_t huge = 3000;  // the producer rewrites the length after front()
    // Had pop read the word again, it would advance by 64 + 3000 rounded up to 3072, far past the
    // 128 bytes published. It must use the length that front checked.
    std::memcpy(s.data.data(), &huge, 8);
    s.consumer.pop();
    EXPECT_EQ(s.read, 128u);
    auto r = s.consumer.front();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->payload), r->length), "def");
}

// Model: the records' payloads in order; random sizes drive the producer around the region many
// times, with and without mirroring.
TEST(RingRecords, RandomizedStreamAgainstDeque) {
    for (bool mirrored : {false, true}) {
        TempFile f(mirrored ? "rand-m" : "rand-u");
        auto m = Mapping::create(f.path, 4096, 4096, mirrored);
        ASSERT_TRUE(m);
        Producer p = make_request_producer(*m);
        Consumer c = make_request_consumer(*m);
        std::deque<std::string> model;
        // Fixed seeds, so a failing run can be repeated.
        std::mt19937_64 rng(mirrored ? 7 : 8);
        for (int step = 0; step < 20000; ++step) {
            if (rng() % 2) {
                // Lengths run from 0 to the maximum inclusive. The fill letter changes with the
                // step, so a record mixed with its neighbour shows up.
                std::string payload(rng() % (p.max_payload() + 1), static_cast<char>('a' + step % 26));
                // A full ring is a normal outcome here: the payload is dropped and the model stays
                // as it was.
                if (p.try_send_record(payload)) model.push_back(payload);
            } else {
                auto r = c.front();
                ASSERT_FALSE(c.bad_record());
                ASSERT_EQ(r.has_value(), !model.empty());
                if (r) {
                    // The payload points into the region, so it is compared before pop gives the
                    // space back to the producer.
                    ASSERT_EQ(std::string(reinterpret_cast<char*>(r->payload), r->length), model.front());
                    c.pop();
                    model.pop_front();
                }
            }
        }
    }
}

TEST(RingResp, EncodeCommand) {
    const std::string_view args[] = {"SET", "k", "v"};
    const std::string out = encode_command(args);
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
    EXPECT_EQ(out.size(), 27u);
    EXPECT_EQ(encode_command({}), "*0\r\n");
}

TEST(RingResp, ReplyEndTable) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> end;
    };
    // nullopt covers both a reply still incomplete and one that is malformed. A lone CR does not
    // end a line. A map counts pairs, so %1 has two children, and an attribute is measured
    // together with the reply it precedes: 4 + 4 + 4 + 4 = 16. Bytes after the first reply are
    // left alone. The rows with 2^63 - 1 must not overflow when counts or lengths are added up.
    const Case cases[] = {
        {"+OK\r\n", 5},
        {"$3\r\nab", std::nullopt},
        {"$3\r\nabc\r\n", 9},
        {"$-1\r\n", 5},
        {"*2\r\n:1\r\n$1\r\nx\r\n", 15},
        {"*-1\r\n", 5},
        {"%-1\r\n", std::nullopt},
        {"|1\r\n+a\r\n+b\r\n:5\r\n", 16},
        {"$x\r\n", std::nullopt},
        {"+OK\r", std::nullopt},
        {"+O\rK\r\n", 6},
        {"%1\r\n+a\r\n:1\r\n", 12},
        {">2\r\n+a\r\n+b\r\n+rest", 12},
        {"*9223372036854775807\r\n", std::nullopt},
        {"$9223372036854775807\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_end(c.text, 0), c.end) << c.text;
    // Deep nesting is measured without recursion.
    std::string deep;
    // 200000 levels of nesting; one stack frame per level could exhaust the stack.
    for (int i = 0; i < 200000; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    EXPECT_EQ(reply_end(deep, 0), deep.size());
}

TEST(RingClientAttach, HandshakeResetsStreamsAndExchangesRecords) {
    TempFile f("attach");
    auto server = Mapping::create(f.path, 4096, 4096, true);
    ASSERT_TRUE(server);
    std::atomic<bool> stop{false};
    std::uint64_t seen = 0;
    // The creator's half of the handshake, as the busy-poll loop does it, plus an echo.
    std::thread creator([&] {
        Consumer requests = make_request_consumer(*server);
        Producer replies = make_reply_producer(*server);
        while (!stop.load()) {
            // A changed count means a new client. Moving the request read position up to the write
            // position drops its predecessor's unread requests, and moving the reply write
            // position back to the read position drops unread replies. The acknowledgement comes
            // last, with release order, so a client that sees it also sees the reset positions.
            const std::uint64_t attach =
                server->word(layout::kAttachCountOffset).load(std::memory_order_acquire);
            if (attach != seen) {
                *word(*server, layout::kRequestReadOffset) =
                    server->word(layout::kRequestWriteOffset).load(std::memory_order_acquire);
                *word(*server, layout::kReplyWriteOffset) =
                    server->word(layout::kReplyReadOffset).load(std::memory_order_acquire);
                server->word(layout::kAttachAckOffset).store(attach, std::memory_order_release);
                seen = attach;
                // Made anew after the reset, so neither works on with a position from the previous
                // client's stream.
                requests = make_request_consumer(*server);
                replies = make_reply_producer(*server);
            }
            if (auto r = requests.front()) {
                // Copied out before pop, after which the client may overwrite the payload.
                std::string reply =
                    "+" + std::string(reinterpret_cast<char*>(r->payload), r->length) + "\r\n";
                requests.pop();
                while (!replies.try_send_record(reply)) Producer::spin_pause();
            }
        }
    });
    {
        auto client = RingClient::attach(f.path, 2000);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->still_attached());
        ASSERT_TRUE(client->send("one", 1000));
        ASSERT_TRUE(client->send("two", 1000));  // left unread: the next client must not see it
        auto reply = client->wait_reply(2000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "+one\r\n");
    }
    auto second = RingClient::attach(f.path, 2000);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->send("three", 1000));
    auto reply = second->wait_reply(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "+three\r\n");
    // Attached while the second client still exists: the newer attach wins, and the older one
    // finds out through still_attached.
    auto third = RingClient::attach(f.path, 2000);
    ASSERT_TRUE(third);
    EXPECT_FALSE(second->still_attached()) << "taken over by a newer attach";
    // Set after the last attach, because each attach needs the creator thread to acknowledge it.
    stop = true;
    creator.join();
}

}  // namespace
}  // namespace skelda::core::ring
