// The snapshot payload of one array, after its key: implementation byte, slice_slots, fan-out,
// depth, the two thresholds (double bits), the insert cursor, the element count n, then n
// elements in increasing index order, each u64 index, u32 length and the decoded bytes. The
// reservation, chunk size, growth factors and encoding are the loading server's.

#include <bit>
#include <new>
#include <stdexcept>
#include <string>

#include "types/array/array.h"

namespace skelda::core {
namespace {

constexpr std::uint64_t kMaxStoredElements = 4294967295ull;
// Fixed bytes of one element record before its value.
constexpr std::size_t kElementHeaderBytes = 12;

}  // namespace

void Array::save(snapshot::Writer& writer) const {
    writer.u8(static_cast<std::uint8_t>(options_.implementation));
    writer.u64(options_.slice_slots);
    writer.u64(options_.directory_fanout == 0 ? options_.slice_slots : options_.directory_fanout);
    writer.u64(depth_);
    writer.f64(options_.dense_threshold);
    writer.f64(options_.sparse_threshold);
    writer.u64(insert_cursor);
    writer.u64(count_);
    std::string scratch;
    for_each([&](std::uint64_t index, const EncodedStringView& view) {
        scratch.clear();
        view.append_to(scratch);
        writer.u64(index);
        writer.str(scratch);
    });
}

Array Array::load(snapshot::Reader& reader, ArrayOptions options) {
    options = normalize_array_options(options);
    const std::uint8_t implementation = reader.u8();
    if (implementation > 1) throw snapshot::snapshot_error(kSnapshotArrayImplementation);
    options.implementation = static_cast<ArrayImplementation>(implementation);
    options.slice_slots = reader.u64();
    options.directory_fanout = reader.u64();
    options.initial_depth = reader.u64();
    options.dense_threshold = reader.f64();
    options.sparse_threshold = reader.f64();
    const std::uint64_t cursor = reader.u64();
    const std::uint64_t n = reader.u64();
    if (n > kMaxStoredElements) throw snapshot::snapshot_error(kSnapshotArrayTooLarge);
    // A count the record cannot hold is refused before anything is built for it.
    if (n > reader.remaining() / kElementHeaderBytes) snapshot::throw_truncated();
    Array array(options);
    try {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t index = reader.u64();
            const std::string_view value = reader.str();  // checked against the remaining bytes
            array.set(index, value);
        }
    } catch (const std::length_error& refused) {
        throw snapshot::snapshot_error(std::string(kSnapshotArrayLoadFailed) + refused.what());
    }
    array.insert_cursor = cursor;
    if (array.count() != n) throw snapshot::snapshot_error(kSnapshotArrayCountMismatch);
    return array;
}

}  // namespace skelda::core
