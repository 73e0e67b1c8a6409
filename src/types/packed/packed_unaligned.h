#pragma once
// Unaligned<T>: a trivially copyable T held in 32-bit words, so a record that pairs it with a
// 4-byte field packs without padding (an int64 key beside a float score takes 12 bytes, not 16).
// It converts to and from T implicitly; reads and writes go through std::bit_cast, so no
// reference to a misaligned T ever exists.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace skelda::core::detail {

template <class T>
struct Unaligned {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 4 == 0);
    std::array<std::uint32_t, sizeof(T) / 4> words{};

    constexpr Unaligned() noexcept = default;
    constexpr Unaligned(T value) noexcept
        : words(std::bit_cast<decltype(words)>(value)) {}                      // NOLINT: implicit by design
    constexpr operator T() const noexcept { return std::bit_cast<T>(words); }  // NOLINT
    constexpr T get() const noexcept { return std::bit_cast<T>(words); }
};

// T itself when it is no more aligned than its 4-byte neighbour, else Unaligned<T>.
template <class T, class Neighbour>
using LooseAligned =
    std::conditional_t<(alignof(T) > alignof(Neighbour) && alignof(Neighbour) == 4 && sizeof(T) % 4 == 0),
                       Unaligned<T>, T>;

}  // namespace skelda::core::detail
