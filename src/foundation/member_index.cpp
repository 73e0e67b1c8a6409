#include "foundation/member_index.h"

#include <functional>

namespace skelda::core::detail {

std::uint64_t member_index_hash64(const void* data, std::size_t size) noexcept {
    // The hash of std::hash<std::string_view>; snapshots store tags and home slots made by it.
    static const char kNoBytes = 0;
    return std::_Hash_bytes(size == 0 ? &kNoBytes : data, size, 0xc70f6907UL);
}

void throw_member_index_capacity_exhausted() { throw std::length_error(kMemberIndexCapacityExhausted); }
void throw_member_index_size_overflow() { throw std::length_error(kMemberIndexSizeOverflow); }
void throw_member_index_no_insertion_slot() { throw std::logic_error(kMemberIndexNoInsertionSlot); }

}  // namespace skelda::core::detail
