// The history digest: kept in the snapshot's replication metadata (and absent from files written
// before it), folded by the leader's commits and by the follower's applied batches alike.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/simd.h"
#include "replication/replication_apply.h"
#include "replication/replication_frames.h"
#include "store/store.h"

namespace skelda::core {
namespace {

std::string saved(const Store& s) {
    std::ostringstream out;
    s.save(out, true);
    return out.str();
}

void load(Store& s, const std::string& bytes) {
    std::istringstream in(bytes);
    s.load(in);
}

// The file as a writer that knew no digest wrote it: the metadata record, the last one, without
// its two appended fields (a 33-byte payload under a fresh checksum).
std::string without_digest_fields(const std::string& bytes) {
    constexpr std::size_t kHeader = 13, kNew = 42, kOld = 33;
    const std::size_t record = bytes.size() - 1 - kNew - kHeader;
    const std::string payload = bytes.substr(record + kHeader, kOld);
    std::string out = bytes.substr(0, record);
    out.push_back(static_cast<char>(bytes[record]));  // the record marker
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(kOld >> (8 * i)));
    const std::uint32_t crc = simd::checksum(payload);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
    out += payload;
    out.push_back('\0');  // the section's end
    return out;
}

TEST(ReplicationHistory, TheSnapshotCarriesTheDigestAndALoadStartsANewWriter) {
    Store leader{StoreOptions{}};
    leader.set("k", "v");
    leader.complete_replication_batch(1);
    leader.complete_replication_batch(4);
    const std::string bytes = saved(leader);

    Store copy{StoreOptions{}};
    load(copy, bytes);
    EXPECT_EQ(copy.replication_identity(), leader.replication_identity());
    EXPECT_TRUE(copy.replication_identity().digest_known);
    // Whatever the copy writes from here is another history than what the original writes.
    EXPECT_NE(copy.replication_writer(), leader.replication_writer());
    copy.complete_replication_batch(5);
    leader.complete_replication_batch(5);
    EXPECT_EQ(copy.replication_offset(), leader.replication_offset());
    EXPECT_NE(copy.replication_identity().digest, leader.replication_identity().digest);
}

TEST(ReplicationHistory, AFileWrittenBeforeTheDigestLoadsWithoutOne) {
    Store leader{StoreOptions{}};
    leader.set("k", "v");
    leader.complete_replication_batch(7);
    const std::string old = without_digest_fields(saved(leader));

    Store r{StoreOptions{}};
    load(r, old);
    EXPECT_TRUE(r.get("k"));
    EXPECT_EQ(r.replication_id(), leader.replication_id());
    EXPECT_EQ(r.replication_offset(), 7u);
    EXPECT_FALSE(r.replication_identity().digest_known);
    // Saved again, it still says that it has none.
    Store again{StoreOptions{}};
    load(again, saved(r));
    EXPECT_FALSE(again.replication_identity().digest_known);
    EXPECT_EQ(again.replication_offset(), 7u);
}

TEST(ReplicationHistory, AMetadataRecordCutInsideTheDigestIsRefused) {
    Store leader{StoreOptions{}};
    leader.complete_replication_batch(2);
    std::string bytes = saved(leader);
    // Keep the digest flag but drop the digest: one byte more than an old record.
    constexpr std::size_t kHeader = 13, kNew = 42;
    const std::size_t record = bytes.size() - 1 - kNew - kHeader;
    const std::string payload = bytes.substr(record + kHeader, 34);
    std::string cut = bytes.substr(0, record + 1);
    for (int i = 0; i < 8; ++i) cut.push_back(static_cast<char>(payload.size() >> (8 * i)));
    const std::uint32_t crc = simd::checksum(payload);
    for (int i = 0; i < 4; ++i) cut.push_back(static_cast<char>(crc >> (8 * i)));
    cut += payload;
    cut.push_back('\0');
    Store r{StoreOptions{}};
    const ReplicationIdentity before = r.replication_identity();
    std::istringstream in(cut);
    EXPECT_ANY_THROW(r.load(in));
    EXPECT_EQ(r.replication_identity(), before);
}

TEST(ReplicationHistory, AFollowerFoldsEachCompletedBatchAsItsLeaderDid) {
    Store leader{StoreOptions{}};
    Store follower{StoreOptions{}};
    follower.set_replication_identity(leader.replication_identity());
    follower.set_replication_writer(leader.replication_writer());

    auto batch = [&](std::uint64_t first, std::vector<std::vector<std::string_view>> commands) {
        ReplicationBatch b{leader.replication_id(), first, {}};
        for (const auto& c : commands) b.mutations.push_back({"", encode_resp2_command(c)});
        return b;
    };
    const ReplicationBatch one = batch(1, {{"SET", "a", "1"}, {"SET", "b", "2"}});
    const ReplicationBatch two = batch(3, {{"SET", "c", "3"}});
    leader.complete_replication_batch(2);
    leader.complete_replication_batch(3);

    std::string error;
    ASSERT_TRUE(apply_firehose_batch(follower, one, error)) << error;
    ASSERT_TRUE(apply_firehose_batch(follower, one, error)) << error;  // already held: no second fold
    ASSERT_TRUE(apply_firehose_batch(follower, two, error)) << error;
    EXPECT_EQ(follower.replication_identity(), leader.replication_identity());

    // A batch that fails part-way completes nothing.
    Store broken{StoreOptions{}};
    broken.set_replication_identity(follower.replication_identity());
    broken.set("s", "text");
    const ReplicationIdentity before = broken.replication_identity();
    const ReplicationBatch failing = batch(4, {{"SET", "d", "4"}, {"INCR", "s"}});
    EXPECT_FALSE(apply_firehose_batch(broken, failing, error));
    EXPECT_EQ(broken.replication_offset(), 4u);
    EXPECT_EQ(broken.replication_identity().digest, before.digest);
}

}  // namespace
}  // namespace skelda::core
