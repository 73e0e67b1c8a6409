// Table arrays: the fill of every element whether the array comes from the heap or is a mapping,
// readied at once or a step at a time.

#include "foundation/index_meta.h"
#include "foundation/table_array.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <vector>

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

// Whether [at, at + bytes) is still mapped, page by page.
bool mapped_pages(const void* at, std::uint64_t bytes) {
    const std::uint64_t page = detail::table_page_bytes();
    std::vector<unsigned char> residency(bytes / page);
    return ::mincore(const_cast<void*>(at), bytes, residency.data()) == 0;
}

// A freed mapping (an array's or a dropped preparation's) is retired, not unmapped, and given back
// a bounded piece per release call, oldest first; a heap array is freed at once; beyond the
// queue's room a mapping is unmapped where it is freed.
TEST(TableArray, FreedMappingsAreGivenBackInBoundedPieces) {
    detail::release_retired_mappings(~std::uint64_t{0});
    ASSERT_EQ(detail::retired_mapping_bytes(), 0u);
    const std::uint64_t page = detail::table_page_bytes();
    const std::uint64_t n = 2 * detail::kTableArrayMappedBytes + 3;
    const std::uint64_t mapping = detail::table_mapping_bytes(n);
    const void* first = nullptr;
    {
        TableArray<std::uint8_t> a(n, 0x80);
        TableArray<std::uint8_t> heap(100, 0x80);
        first = a.data();
    }
    EXPECT_EQ(detail::retired_mapping_bytes(), mapping);
    EXPECT_TRUE(mapped_pages(first, mapping)) << "retired pages were unmapped at once";
    {
        TableArrayPreparation<std::uint8_t> p;
        ASSERT_TRUE(p.start(n, 0x80));
        ASSERT_TRUE(p.step(8 * page));
    }
    EXPECT_EQ(detail::retired_mapping_bytes(), 2 * mapping);

    EXPECT_TRUE(detail::release_retired_mappings(16 * page + 1));
    EXPECT_EQ(detail::retired_mapping_bytes(), 2 * mapping - 16 * page);
    EXPECT_FALSE(mapped_pages(first, 16 * page));
    EXPECT_TRUE(mapped_pages(static_cast<const char*>(first) + 16 * page, mapping - 16 * page));
    EXPECT_TRUE(detail::release_retired_mappings(0)) << "a release gives back at least a page";
    EXPECT_EQ(detail::retired_mapping_bytes(), 2 * mapping - 17 * page);
    EXPECT_FALSE(detail::release_retired_mappings(~std::uint64_t{0}));
    EXPECT_EQ(detail::retired_mapping_bytes(), 0u);
    EXPECT_FALSE(mapped_pages(first, mapping));

    // More mappings than the queue holds: the last one is unmapped where it is freed.
    const std::uint64_t one = detail::table_mapping_bytes(detail::kTableArrayMappedBytes);
    const std::uint64_t fits = std::min(detail::kRetiredMappingSlots, detail::kRetiredMappingMaxBytes / one);
    std::vector<const void*> at;
    for (std::size_t i = 0; i <= fits; ++i) {
        TableArray<std::uint8_t> a(detail::kTableArrayMappedBytes);
        at.push_back(a.data());
    }
    EXPECT_EQ(detail::retired_mapping_bytes(), fits * one);
    EXPECT_FALSE(mapped_pages(at.back(), one));
    EXPECT_TRUE(mapped_pages(at.front(), one));
    EXPECT_FALSE(detail::release_retired_mappings(~std::uint64_t{0}));
    EXPECT_FALSE(mapped_pages(at.front(), one));
}

// An array released for reuse is kept whole in the page-block reserve and taken by the next array
// of its mapping's size: filled as asked (zero included, which a kept mapping no longer is), or
// as it is when unfilled. One that gave back a prefix is retired; a heap array is just freed.
TEST(TableArray, ReleasedForReuseIsTakenByTheNextArrayOfItsSize) {
    detail::trim_page_block_reserve(0);
    detail::release_retired_mappings(~std::uint64_t{0});
    const std::uint64_t n = detail::kTableArrayMappedBytes + 5;
    const std::uint64_t mapping = detail::table_mapping_bytes(n);
    const auto idle = [] { return detail::page_block_reserve_stats().idle_bytes; };
    const void* kept = nullptr;
    {
        TableArray<std::uint8_t> a(n, 0x5a);
        kept = a.data();
        EXPECT_EQ(a.mapped_bytes(), mapping);
        a.release_for_reuse();
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(a.bytes(), 0u);
    }
    EXPECT_EQ(idle(), mapping);
    EXPECT_EQ(detail::retired_mapping_bytes(), 0u);
    {
        // Another size maps afresh and leaves it kept.
        TableArray<std::uint8_t> other(n + detail::table_page_bytes(), 0x80);
        EXPECT_NE(other.data(), kept);
    }
    EXPECT_EQ(idle(), mapping);
    detail::release_retired_mappings(~std::uint64_t{0});
    struct Case {
        std::uint8_t fill;
        bool filled;
    };
    for (const Case c : {Case{0, true}, Case{0x80, true}, Case{0, false}}) {
        SCOPED_TRACE(static_cast<int>(c.fill));
        TableArray<std::uint8_t> a = c.filled ? TableArray<std::uint8_t>(n, c.fill)
                                              : TableArray<std::uint8_t>(n, TableArray<std::uint8_t>::Unfilled{});
        EXPECT_EQ(a.data(), kept);
        EXPECT_EQ(idle(), 0u);
        EXPECT_EQ(a.size(), n);
        if (c.filled) {
            EXPECT_TRUE(every_byte_is(a, c.fill));
        } else {
            EXPECT_TRUE(every_byte_is(a, 0x80)) << "an unfilled array is taken as it was left";
        }
        a.release_for_reuse();
        EXPECT_EQ(idle(), mapping);
    }
    {
        TableArray<std::uint8_t> a(n, 0);
        a.release_prefix(2 * detail::table_page_bytes());
        a.release_for_reuse();
        EXPECT_EQ(idle(), 0u) << "a mapping with a prefix given back was kept";
        EXPECT_EQ(detail::retired_mapping_bytes(), mapping - 2 * detail::table_page_bytes());
        TableArray<std::uint8_t> heap(100, 1);
        heap.release_for_reuse();
        EXPECT_EQ(heap.data(), nullptr);
        EXPECT_EQ(idle(), 0u);
    }
    detail::release_retired_mappings(~std::uint64_t{0});
}

}  // namespace
}  // namespace skelda::core
