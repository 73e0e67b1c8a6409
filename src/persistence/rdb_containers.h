#pragma once
// The ziplist and listpack blobs inside RDB strings. Decoding works in place on a blob already
// read into memory; every byte read is checked against the blob's end first.

#include <cstdint>
#include <string>
#include <string_view>

namespace skelda::core::rdb {

struct Cursor {
    const unsigned char* cur = nullptr;
    const unsigned char* end = nullptr;
};

struct Element {
    bool is_int = false;
    std::int64_t int_value = 0;
    std::uint64_t length = 0;
    const unsigned char* data = nullptr;
};

inline constexpr const char* kTruncatedBlob = "truncated container blob";
inline constexpr const char* kBadZiplistEntry = "bad ziplist entry encoding";
inline constexpr const char* kBadListpackEntry = "bad listpack entry encoding";

Element read_ziplist_entry(Cursor& c);
Element read_listpack_entry(Cursor& c);
// The integer in decimal or a copy of the string bytes.
std::string element_member(const Element& e);

// Calls sink(Element) for every entry of the blob, in order.
template <class Sink>
void walk_ziplist(std::string_view blob, Sink&& sink);
template <class Sink>
void walk_listpack(std::string_view blob, Sink&& sink);

[[noreturn]] void throw_container(const char* text);

template <class Sink>
void walk_ziplist(std::string_view blob, Sink&& sink) {
    if (blob.size() < 10) throw_container(kTruncatedBlob);
    Cursor c{reinterpret_cast<const unsigned char*>(blob.data()) + 10,
             reinterpret_cast<const unsigned char*>(blob.data()) + blob.size()};
    while (c.cur < c.end) {
        if (*c.cur == 0xFF) return;
        sink(read_ziplist_entry(c));
    }
    throw_container(kTruncatedBlob);
}

template <class Sink>
void walk_listpack(std::string_view blob, Sink&& sink) {
    if (blob.size() < 6) throw_container(kTruncatedBlob);
    Cursor c{reinterpret_cast<const unsigned char*>(blob.data()) + 6,
             reinterpret_cast<const unsigned char*>(blob.data()) + blob.size()};
    while (c.cur < c.end) {
        if (*c.cur == 0xFF) return;
        sink(read_listpack_entry(c));
    }
    throw_container(kTruncatedBlob);
}

// Every entry of a ziplist as text, in order.
template <class Sink>
void parse_ziplist_values(std::string_view blob, Sink&& sink) {
    walk_ziplist(blob, [&](const Element& e) { sink(element_member(e)); });
}

}  // namespace skelda::core::rdb
