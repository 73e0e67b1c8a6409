#pragma once
// CompactListpack: the small form of a sorted set, one contiguous blob sorted by (score, member).
//
//   header (8 bytes): u32 payload size | u16 count | u8 ScoreWidth | u8 0
//   entry:            length prefix (1|2) | score (2|4|8) | member bytes | length suffix (1|2)
//
// Member length n in 1..128 is one byte n-1 both ways; n in 129..32,895 is v = n-128 written as
// [0x80|v>>8, v&0xFF] before and reversed after, so the blob can be walked both ways.
// Little-endian, unaligned. A null blob and a header-only blob both mean the empty set.
//
// Invariants (check_invariants checks exactly these):
//   (1) the blob is 8 + payload size bytes and its entries exactly fill the payload;
//   (2) count equals the number of entries; prefix and suffix of every entry agree;
//   (3) entries ascend strictly by (score, member bytes unsigned, shorter first): members unique;
//   (4) every member has 1..32,895 bytes; every score is held exactly at the header's width.
//
// Memory and failure: blobs come from the blob pool at their exact size. Every change builds the
// new blob completely before it frees the old one (the in-place score write of an order-keeping
// change is the only exception and cannot fail), so a MaxMemoryExceeded or std::bad_alloc leaves
// the blob in place unchanged.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "types/zset/zset_types.h"

namespace skelda::core {

class CompactListpack {
public:
    static constexpr std::uint64_t kHeaderBytes = 8;
    static constexpr std::uint64_t kMaxMemberBytes = 32895;
    static constexpr std::uint64_t kMaxPayloadPlusFour = 65535;  // payload + 4 must not exceed it
    static constexpr std::uint64_t kNotFound = ~std::uint64_t{0};

    struct Header {
        std::uint32_t payload = 0;
        std::uint16_t count = 0;
        ScoreWidth width = ScoreWidth::i16;
        const char* first = nullptr;
    };

    struct LocateResult {
        bool found = false;
        std::uint64_t offset = kNotFound;
        std::uint64_t insert_offset = 0;
        double score = 0;
        bool has_prev = false;
        double prev_score = 0;
        std::string_view prev_member;
        bool has_next = false;
        double next_score = 0;
        std::string_view next_member;
    };

    struct AddResult {
        bool changed = false;
        bool does_not_fit = false;
        bool existed = false;
    };

    // One decoded entry: where it starts, its size in bytes, its member and score.
    struct Entry {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::string_view member;
        double score = 0;
    };

    CompactListpack() = default;
    explicit CompactListpack(char* blob) noexcept : blob_(blob) {}
    CompactListpack(CompactListpack&& o) noexcept : blob_(o.blob_) { o.blob_ = nullptr; }
    CompactListpack& operator=(CompactListpack&& o) noexcept {
        if (this != &o) {
            free_blob(blob_);
            blob_ = o.blob_;
            o.blob_ = nullptr;
        }
        return *this;
    }
    CompactListpack(const CompactListpack&) = delete;
    CompactListpack& operator=(const CompactListpack&) = delete;
    ~CompactListpack() { free_blob(blob_); }

    char* blob() const noexcept { return blob_; }
    // Gives up ownership of the blob.
    char* release() noexcept {
        char* b = blob_;
        blob_ = nullptr;
        return b;
    }

    Header header() const noexcept;
    std::uint64_t count() const noexcept { return header().count; }
    std::uint64_t payload_size() const noexcept { return header().payload; }
    ScoreWidth width() const noexcept { return header().width; }

    // Inserts the member or changes its score; never throws for a value that does not fit.
    AddResult add(double score, std::string_view member, std::uint64_t max_entries);
    [[nodiscard]] LocateResult locate(std::string_view member, double score, const Header& h) const;
    static bool sort_order_unchanged(double score, std::string_view member, const LocateResult& at);
    void insert_sorted_at(std::uint64_t offset, double score, std::string_view member);
    void erase_at(std::uint64_t offset);
    void rewiden(ScoreWidth width);
    static void write_score(char* at, ScoreWidth width, double score) noexcept;
    static double read_score(const char* at, ScoreWidth width) noexcept;
    std::uint64_t offset_of_position(std::uint64_t n, const Header& h) const noexcept;
    static void free_blob(char* blob) noexcept;

    // Offset of the member's entry, or kNotFound.
    [[nodiscard]] std::uint64_t find(std::string_view member, double* score) const noexcept;

    // Decodes the entry starting at `offset` (forwards) / ending at `end` (backwards).
    static Entry entry_at(const Header& h, std::uint64_t offset) noexcept;
    static Entry entry_before(const Header& h, std::uint64_t end) noexcept;

    // Size of an entry of n member bytes at width w.
    static std::uint64_t entry_bytes(std::uint64_t n, ScoreWidth w) noexcept {
        return 2 * length_bytes(n) + score_bytes(w) + n;
    }
    static std::uint64_t length_bytes(std::uint64_t n) noexcept { return n <= 128 ? 1 : 2; }

    // Strict (score, member) order of the blob.
    static bool entry_less(double sa, std::string_view ma, double sb, std::string_view mb) noexcept {
        if (sa != sb) return sa < sb;
        return ma < mb;  // string_view compares as unsigned bytes (char_traits<char>)
    }

    bool check_invariants() const noexcept;

private:
    static char* allocate_blob(std::uint64_t payload);
    static void write_header(char* blob, std::uint64_t payload, std::uint64_t count, ScoreWidth w) noexcept;
    static char* write_entry(char* at, double score, std::string_view member, ScoreWidth w) noexcept;
    std::uint64_t insertion_point(const Header& h, double score, std::string_view member,
                                  std::uint64_t skip_offset) const noexcept;
    // Builds one new blob with the entry at `from` rewritten with `score` at its sorted place.
    void move_entry(std::uint64_t from, double score);

    char* blob_ = nullptr;
};

}  // namespace skelda::core
