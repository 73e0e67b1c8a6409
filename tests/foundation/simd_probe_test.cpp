/*
 * Checks that the SIMD code used for table probing gives the same results on each model that runs
 * here. The first two tests compare the inline group matchers and the short byte compare with the
 * scalar backend or with a known answer. The last one replays fixed-seed histories on a
 * `MemberIndex` and a `SwissTable` once per model and compares the recorded answers, slot numbers
 * included, with the scalar run. The selected model is process-wide state, so each history
 * configures it before building its table, and the fixture puts "auto" back afterwards.
 */
#include "foundation/simd_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/member_index.h"
#include "foundation/swiss_table.h"

namespace skelda::core {
namespace {

using simd::BackendDispatch;
using simd::Model;

// Filtering by `is_supported` matters because `configure` throws for a model this CPU cannot run.
std::vector<Model> runnable_models() {
    std::vector<Model> out;
    for (Model m : {Model::scalar, Model::sse2, Model::avx2, Model::avx512, Model::neon}) {
        if (simd::is_supported(m)) out.push_back(m);
    }
    return out;
}

// The bytes where a borrow-based zero test or a signed compare would go wrong.
constexpr std::array<std::uint8_t, 8> kTricky{0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF, 0x11};

TEST(ProbeGroup, InlineMatchersAgreeWithTheScalarBackend) {
    const BackendDispatch& ref = simd::scalar::backend_dispatch();
    std::mt19937_64 rng(7);
    // The largest offset below is 47, so a 16-byte group ends at byte 63 at the latest and stays
    // inside the buffer.
    alignas(64) std::uint8_t buf[64];
    for (int round = 0; round < 4000; ++round) {
        const bool tricky = round % 2 == 0;
        for (auto& b : buf)
            b = tricky ? kTricky[rng() % kTricky.size()] : static_cast<std::uint8_t>(rng() % 4 + 0x7E);
        const std::size_t offset = rng() % 48;
        // In the plain rounds the bytes run from 0x7E to 0x81 while `v` can also be 0x82, so some
        // groups have no match at all.
        const auto v = tricky ? kTricky[rng() % kTricky.size()] : static_cast<std::uint8_t>(rng() % 5 + 0x7E);
        const std::uint16_t want = ref.match_control_group_16(buf + offset, v);
        ASSERT_EQ(simd::ScalarGroup::match(buf + offset, v), want) << "round " << round;
        ASSERT_EQ(simd::VectorGroup::match(buf + offset, v), want) << "round " << round;
    }
    // One lane set at a time, beside neighbours that differ only in the top bit.
    for (unsigned i = 0; i < 16; ++i) {
        std::memset(buf, 0x80, sizeof buf);
        buf[3 + i] = 0x00;
        EXPECT_EQ(simd::ScalarGroup::match(buf + 3, 0x00), 1u << i) << "lane " << i;
        EXPECT_EQ(simd::VectorGroup::match(buf + 3, 0x00), 1u << i) << "lane " << i;
        // The mask has bit i for lane i, so with lane 0 cleared the search for 0x80 must give
        // 0xFFFE.
        EXPECT_EQ(simd::ScalarGroup::match(buf + 3, 0x80), 0xFFFF & ~(1u << i)) << "lane " << i;
    }
}

TEST(ProbeGroup, BytesEqualEveryLengthAndDifference) {
    std::mt19937_64 rng(11);
    std::vector<unsigned char> a(48), b(48);
    for (std::size_t n = 0; n <= 40; ++n) {
        for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
            for (std::size_t i = 0; i < n; ++i) a[offset + i] = static_cast<unsigned char>(rng());
            std::memcpy(b.data() + offset, a.data() + offset, n);
            EXPECT_TRUE(simd::probe_bytes_equal(a.data() + offset, b.data() + offset, n)) << n;
            for (std::size_t pos = 0; pos < n; ++pos) {
                // Flipping the lowest and then the highest bit catches a compare that drops either
                // end of a byte. The second XOR restores `b` for the next position.
                for (unsigned char flip : {0x01, 0x80}) {
                    b[offset + pos] ^= flip;
                    EXPECT_FALSE(simd::probe_bytes_equal(a.data() + offset, b.data() + offset, n))
                        << "length " << n << " difference at " << pos;
                    b[offset + pos] ^= flip;
                }
            }
        }
    }
}

// Ids are positions in `names`, so entries are only appended and an erased member's string stays.
// A view must not be held across a push_back, which may move the strings.
struct NameStorage {
    std::vector<std::string> names;
    std::string_view view(std::uint64_t id) const { return names.at(id); }
};

// Runs the same insert/erase/lookup history under one model and records every answer.
std::vector<std::uint64_t> member_index_history(Model model) {
    simd::configure(simd::model_name(model));
    NameStorage storage;
    MemberIndex<NameStorage, ZSetMemberMeta> index(&storage);
    std::vector<std::uint64_t> out;
    std::mt19937_64 rng(3);
    std::vector<bool> live;
    for (int step = 0; step < 3000; ++step) {
        // Lengths 1 to 24 cover every branch of the short compare; shared prefixes make tag hits
        // that differ only in the last bytes.
        const std::uint64_t k = rng() % 700;
        const std::string name = std::string(k % 24, 'k') + std::to_string(k);
        const std::uint32_t h = detail::member_index_hash32(name);
        const auto [slot, found] = index.find_or_insert_index_with_hash(name, h);
        out.push_back(slot * 2 + found);
        // Either way a step draws two random numbers, one for the key and one here, so the key
        // sequence does not depend on what the lookup answered.
        if (!found && rng() % 3 != 0) {
            // The name goes in first, because the id stored in `meta` is its position in the
            // storage.
            storage.names.push_back(name);
            ZSetMemberMeta meta;
            meta.set(storage.names.size() - 1);
            out.push_back(index.insert_absent(meta, h, decltype(index)::Growth::until_fits));
        } else if (found && rng() % 2 == 0) {
            index.erase_slot(slot);
        }
        out.push_back(index.find_index(name));
    }
    index.check_invariants();
    return out;
}

// Records two values per step, whether the erase or insertion took effect and where the key is
// found afterwards, so a difference in placement shows even when both models agree on membership.
std::vector<std::int64_t> swiss_table_history(Model model) {
    simd::configure(simd::model_name(model));
    SwissTable<std::string, int, StringTableHash, StringTableEqual, 16> table;
    std::vector<std::int64_t> out;
    std::mt19937_64 rng(5);
    for (int step = 0; step < 3000; ++step) {
        const std::uint64_t k = rng() % 700;
        const std::string name = std::string(k % 24, 's') + std::to_string(k);
        if (rng() % 3 == 0) {
            out.push_back(table.erase(name) ? 1 : 0);
        } else {
            out.push_back(table.try_emplace(name, static_cast<int>(step)).second ? 1 : 0);
        }
        out.push_back(table.find_index(name));
    }
    table.check_invariants();
    return out;
}

class ProbeUnderEveryModel : public ::testing::Test {
protected:
    void TearDown() override { simd::configure("auto"); }
};

TEST_F(ProbeUnderEveryModel, IndexesAnswerAndPlaceAlike) {
    const auto models = runnable_models();
    // The scalar model is also in `models`, so its second run shows that a history repeats
    // exactly.
    const auto member_ref = member_index_history(Model::scalar);
    const auto swiss_ref = swiss_table_history(Model::scalar);
    for (Model m : models) {
        EXPECT_EQ(member_index_history(m), member_ref) << simd::model_name(m);
        EXPECT_EQ(swiss_table_history(m), swiss_ref) << simd::model_name(m);
    }
}

}  // namespace
}  // namespace skelda::core
