#pragma once
// Plain (non-atomic) reads and writes of header words and record lengths in a ring's shared
// pages, shared by the ring file and its streams. memcpy keeps them free of alignment and
// aliasing assumptions about memory another process writes.

#include <cstring>

namespace skelda::core::ring::detail {

template <typename T>
T load_plain(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store_plain(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace skelda::core::ring::detail
