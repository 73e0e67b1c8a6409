// Table arrays: the fill of every element whether the array comes from the heap or is a mapping,
// readied at once or a step at a time.

#include "foundation/index_meta.h"
#include "foundation/table_array.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace skelda::core {
namespace {

template <class T>
bool every_byte_is(const TableArray<T>& a, std::uint8_t fill) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
    for (std::uint64_t i = 0; i < a.size() * sizeof(T); ++i) {
        if (p[i] != fill) return false;
    }
    return true;
}

TEST(TableArray, FillCopyAndClearOnTheHeapAndAsAMapping) {
    struct Case {
        std::uint64_t n;
        std::uint8_t fill;
    };
    const std::uint64_t mapped = detail::kTableArrayMappedBytes;
    for (const Case c : {Case{1, 0x80}, Case{4096, 0}, Case{mapped - 1, 0x80}, Case{mapped, 0x80},
                         Case{mapped + 17, 0}, Case{3 * mapped + 5, 0x80}}) {
        SCOPED_TRACE(c.n);
        TableArray<std::uint8_t> bytes(c.n, c.fill);
        ASSERT_EQ(bytes.size(), c.n);
        EXPECT_EQ(bytes.bytes(), c.n);
        EXPECT_TRUE(every_byte_is(bytes, c.fill));
        bytes[c.n - 1] = 7;
        TableArray<std::uint8_t> copy = bytes;
        EXPECT_EQ(copy[c.n - 1], 7);
        copy[c.n - 1] = c.fill;
        EXPECT_TRUE(every_byte_is(copy, c.fill));
        copy.clear();
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(copy.bytes(), c.n) << "a cleared array keeps what it holds";

        TableArray<KeyMeta> metas(c.n);
        EXPECT_EQ(metas.bytes(), c.n * sizeof(KeyMeta));
        EXPECT_TRUE(every_byte_is(metas, 0));
    }
}

TEST(TableArray, PreparedStepByStepEqualsMadeAtOnce) {
    for (const std::uint64_t n : {detail::kTableArrayMappedBytes, 5 * detail::kTableArrayMappedBytes / 2 + 3}) {
        SCOPED_TRACE(n);
        TableArrayPreparation<std::uint8_t> control;
        TableArrayPreparation<ZSetMemberMeta> metas;
        ASSERT_TRUE(control.start(n, 0x80));
        ASSERT_TRUE(metas.start(n, 0));
        TableArrayPreparation<std::uint8_t> copy = control;
        EXPECT_FALSE(copy.active()) << "a copy starts with no preparation";
        int steps = 0;
        while (!control.ready()) {
            ASSERT_TRUE(control.step(16 << 10));
            ++steps;
        }
        EXPECT_GT(steps, 1);
        while (!metas.ready()) ASSERT_TRUE(metas.step(1));
        const TableArray<std::uint8_t> c = control.take();
        const TableArray<ZSetMemberMeta> m = metas.take();
        EXPECT_FALSE(control.active());
        ASSERT_EQ(c.size(), n);
        ASSERT_EQ(m.size(), n);
        EXPECT_TRUE(every_byte_is(c, 0x80));
        EXPECT_TRUE(every_byte_is(m, 0));
    }
}

// A drained front given back: the rest keeps its values, a copy reads the front as zero, and
// a heap array keeps everything.
TEST(TableArray, ReleasedPrefixReadsAsZeroInACopy) {
    const std::uint64_t page = detail::table_page_bytes();
    for (const std::uint64_t n : {std::uint64_t{1000}, 3 * detail::kTableArrayMappedBytes / 4}) {
        SCOPED_TRACE(n);
        TableArray<ZSetMemberMeta> metas(n);
        for (std::uint64_t i = 0; i < n; ++i) metas[i].set(i + 1);
        metas.release_prefix(10 * page + 3);
        metas.release_prefix(2 * page);  // never backwards
        const bool mapped = n * sizeof(ZSetMemberMeta) >= detail::kTableArrayMappedBytes;
        const std::uint64_t gone = mapped ? 10 * page / sizeof(ZSetMemberMeta) : 0;
        for (std::uint64_t i = gone; i < n; ++i) ASSERT_EQ(metas[i].id, i + 1) << i;
        const TableArray<ZSetMemberMeta> copy = metas;
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(copy[i].id, i < gone ? 0 : i + 1) << i;
        EXPECT_EQ(copy.bytes(), metas.bytes());
    }
}

}  // namespace
}  // namespace skelda::core
