/*
 * Edits and searches a sorted set packed into one byte blob, walking the entries from the front
 * because their sizes vary. add is the main path: it picks the score width the new value needs,
 * locates the member, checks the size limits, and then overwrites the score in place, moves the
 * entry or inserts a new one. Apart from the in-place write, a change copies everything into a new
 * blob and frees the old one last. Offsets, headers and member views taken earlier are therefore
 * stale after such a change and must be fetched again.
 */
#include "types/zset/compact_listpack.h"

#include <cstring>

#include "foundation/memory_resource.h"
#include "foundation/simd.h"

namespace skelda::core {
namespace {

// Blobs are allocated with alignment 1, so multi-byte fields are read through memcpy rather than a
// cast pointer.
std::uint32_t load_u32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t load_u16(const char* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Member length and length-field size of the entry starting at p.
std::uint64_t read_forward_length(const unsigned char* p, unsigned* len_bytes) noexcept {
    if ((p[0] & 0x80) == 0) {
        *len_bytes = 1;
        return std::uint64_t{p[0]} + 1;
    }
    *len_bytes = 2;
    // The high bit marks the two-byte form. Length 1000 is stored as 872, bytes 0x83 0x68: 3 * 256
    // + 104 = 872, plus 128 gives 1000.
    return ((std::uint64_t{p[0]} & 0x7F) << 8 | p[1]) + 128;
}

// Member length and length-field size of the entry ending just before `end`.
std::uint64_t read_backward_length(const unsigned char* end, unsigned* len_bytes) noexcept {
    // The suffix is stored reversed so that the flag byte comes last, where a backward reader
    // meets it first. Length 1000 ends in 0x68 0x83.
    const unsigned char last = end[-1];
    if ((last & 0x80) == 0) {
        *len_bytes = 1;
        return std::uint64_t{last} + 1;
    }
    *len_bytes = 2;
    return ((std::uint64_t{last} & 0x7F) << 8 | end[-2]) + 128;
}

}  // namespace

CompactListpack::Header CompactListpack::header() const noexcept {
    Header h;
    // A null blob reads as zero entries at the i16 width, so an empty list starts from the
    // narrowest scores.
    if (blob_ == nullptr) return h;
    h.payload = load_u32(blob_);
    h.count = load_u16(blob_ + 4);
    h.width = static_cast<ScoreWidth>(static_cast<unsigned char>(blob_[6]));
    h.first = blob_ + kHeaderBytes;
    return h;
}

void CompactListpack::free_blob(char* blob) noexcept {
    if (blob == nullptr) return;
    // The size given back to the pool is computed from the stored payload size, so that field must
    // match the allocation for as long as the blob lives.
    const std::uint64_t size = kHeaderBytes + load_u32(blob);
    auto& pool = detail::blob_pool_resource();
    pool.deallocate(blob, size, 1);
    pool.requested -= size;
    pool.live -= 1;
}

char* CompactListpack::allocate_blob(std::uint64_t payload) {
    const std::uint64_t size = kHeaderBytes + payload;
    auto& pool = detail::blob_pool_resource();
    // The pool counters change only after the allocation succeeds, so a throw leaves them correct.
    // The returned bytes are uninitialised until the caller fills header and entries.
    char* p = static_cast<char*>(pool.allocate(size, 1));
    pool.requested += size;
    pool.live += 1;
    return p;
}

void CompactListpack::write_header(char* blob, std::uint64_t payload, std::uint64_t count,
                                   ScoreWidth w) noexcept {
    // The casts lose nothing for sizes that add accepts: the payload is at most 65531 bytes and
    // the smallest entry takes 5, which allows at most 13106 entries.
    const auto p32 = static_cast<std::uint32_t>(payload);
    const auto c16 = static_cast<std::uint16_t>(count);
    std::memcpy(blob, &p32, 4);
    std::memcpy(blob + 4, &c16, 2);
    blob[6] = static_cast<char>(w);
    blob[7] = 0;
}

// For the integer widths the score must be a whole number within range, because the casts do not
// check. add ensures this by choosing the width from score_width_needed first.
void CompactListpack::write_score(char* at, ScoreWidth width, double score) noexcept {
    if (width == ScoreWidth::f64) {
        std::memcpy(at, &score, 8);
        return;
    }
    const auto v = static_cast<std::int32_t>(score);
    if (width == ScoreWidth::i16) {
        const auto s = static_cast<std::int16_t>(v);
        std::memcpy(at, &s, 2);
    } else {
        std::memcpy(at, &v, 4);
    }
}

double CompactListpack::read_score(const char* at, ScoreWidth width) noexcept {
    if (width == ScoreWidth::i16) {
        std::int16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    if (width == ScoreWidth::i32) {
        std::int32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    double d;
    std::memcpy(&d, at, 8);
    return d;
}

// Needs 1 to 32895 member bytes: length 0 would wrap to 0xFF and read back as a two-byte prefix.
// The destination must not overlap the member. Returns the address just past the suffix, where the
// next entry goes.
char* CompactListpack::write_entry(char* at, double score, std::string_view member, ScoreWidth w) noexcept {
    const std::uint64_t n = member.size();
    unsigned char pre[2];
    unsigned lb;
    if (n <= 128) {
        pre[0] = static_cast<unsigned char>(n - 1);
        lb = 1;
    } else {
        const std::uint64_t v = n - 128;
        pre[0] = static_cast<unsigned char>(0x80 | (v >> 8));
        pre[1] = static_cast<unsigned char>(v & 0xFF);
        lb = 2;
    }
    std::memcpy(at, pre, lb);
    at += lb;
    write_score(at, w, score);
    at += score_bytes(w);
    std::memcpy(at, member.data(), n);
    at += n;
    if (lb == 1) {
        *at++ = static_cast<char>(pre[0]);
    } else {
        *at++ = static_cast<char>(pre[1]);
        *at++ = static_cast<char>(pre[0]);
    }
    return at;
}

// The offset must be the start of an entry; nothing here checks it. The member is a view into the
// blob and dies with it.
CompactListpack::Entry CompactListpack::entry_at(const Header& h, std::uint64_t offset) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(h.first + offset);
    unsigned lb;
    const std::uint64_t n = read_forward_length(p, &lb);
    Entry e;
    e.offset = offset;
    e.size = entry_bytes(n, h.width);
    e.score = read_score(h.first + offset + lb, h.width);
    e.member = std::string_view(h.first + offset + lb + score_bytes(h.width), n);
    return e;
}

// Needs an entry before `end`, so `end` must be above 0. The suffix gives the length and from it
// the start: a 5-byte member at i16 takes 2 + 2 + 5 = 9 bytes, so an entry ending at 30 starts at
// 21.
CompactListpack::Entry CompactListpack::entry_before(const Header& h, std::uint64_t end) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(h.first + end);
    unsigned lb;
    const std::uint64_t n = read_backward_length(p, &lb);
    return entry_at(h, end - entry_bytes(n, h.width));
}

// Skips n entries by their length prefixes alone, in time linear in n. n may equal the count,
// which gives the payload size, but must not exceed it.
std::uint64_t CompactListpack::offset_of_position(std::uint64_t n, const Header& h) const noexcept {
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(h.first + off);
        unsigned lb;
        const std::uint64_t len = read_forward_length(p, &lb);
        off += entry_bytes(len, h.width);
    }
    return off;
}

// The order is by score first, so a member alone cannot end the walk early and a miss costs a full
// scan. The lengths are compared first so that the byte comparison runs on equal sizes only.
std::uint64_t CompactListpack::find(std::string_view member, double* score) const noexcept {
    const Header h = header();
    const auto& simd = simd::detail::dispatch();
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const Entry e = entry_at(h, off);
        if (e.member.size() == member.size() &&
            simd.bytes_equal_n(e.member.data(), member.data(), member.size())) {
            if (score != nullptr) *score = e.score;
            return off;
        }
        off += e.size;
    }
    return kNotFound;
}

// One pass finds the member, its neighbours and the place where the given score would sort. The
// scan stops at a match, so insert_offset is complete only when the member was not found. The
// neighbour members are views into the blob.
CompactListpack::LocateResult CompactListpack::locate(std::string_view member, double score,
                                                      const Header& h) const {
    LocateResult r;
    r.insert_offset = h.payload;
    bool insert_set = false;
    const auto& simd = simd::detail::dispatch();
    std::uint64_t off = 0;
    bool have_prev = false;
    Entry prev;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const Entry e = entry_at(h, off);
        if (!insert_set && entry_less(score, member, e.score, e.member)) {
            r.insert_offset = off;
            insert_set = true;
        }
        if (e.member.size() == member.size() &&
            simd.bytes_equal_n(e.member.data(), member.data(), member.size())) {
            r.found = true;
            r.offset = off;
            r.score = e.score;
            if (have_prev) {
                r.has_prev = true;
                r.prev_score = prev.score;
                r.prev_member = prev.member;
            }
            if (i + 1 < h.count) {
                const Entry nx = entry_at(h, off + e.size);
                r.has_next = true;
                r.next_score = nx.score;
                r.next_member = nx.member;
            }
            return r;
        }
        prev = e;
        have_prev = true;
        off += e.size;
    }
    return r;
}

// Tells whether the entry can keep its place with the new score. Between neighbours scored 1 and
// 5, a 3 stays and a 7 does not; a missing neighbour sets no bound on its side.
bool CompactListpack::sort_order_unchanged(double score, std::string_view member, const LocateResult& at) {
    if (at.has_prev && !entry_less(at.prev_score, at.prev_member, score, member)) return false;
    if (at.has_next && !entry_less(score, member, at.next_score, at.next_member)) return false;
    return true;
}

// Returns the offset of the first entry that sorts after the pair, or the payload size to append.
// The entry at skip_offset is passed over, so a moving entry is placed against the others only;
// kNotFound matches no offset and skips nothing.
std::uint64_t CompactListpack::insertion_point(const Header& h, double score, std::string_view member,
                                               std::uint64_t skip_offset) const noexcept {
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const Entry e = entry_at(h, off);
        if (off != skip_offset && entry_less(score, member, e.score, e.member)) return off;
        off += e.size;
    }
    return h.payload;
}

// The offset must be an entry boundary that keeps the order, and the score must be exact at the
// current width. Size limits are the caller's task.
void CompactListpack::insert_sorted_at(std::uint64_t offset, double score, std::string_view member) {
    const Header h = header();
    const std::uint64_t es = entry_bytes(member.size(), h.width);
    char* nb = allocate_blob(h.payload + es);
    write_header(nb, h.payload + es, h.count + 1u, h.width);
    char* out = nb + kHeaderBytes;
    // The guard also keeps memcpy from being given the null `first` of an empty list that has no
    // blob.
    if (offset > 0) std::memcpy(out, h.first, offset);
    char* after = write_entry(out + offset, score, member, h.width);
    if (h.payload > offset) std::memcpy(after, h.first + offset, h.payload - offset);
    free_blob(blob_);
    blob_ = nb;
}

// Needs the start of an existing entry, so a kNotFound from find must be handled before the call.
// Removing the last entry leaves a header-only blob, and the score width is never narrowed.
void CompactListpack::erase_at(std::uint64_t offset) {
    const Header h = header();
    const Entry e = entry_at(h, offset);
    char* nb = allocate_blob(h.payload - e.size);
    write_header(nb, h.payload - e.size, h.count - 1u, h.width);
    char* out = nb + kHeaderBytes;
    if (offset > 0) std::memcpy(out, h.first, offset);
    const std::uint64_t tail = h.payload - offset - e.size;
    if (tail > 0) std::memcpy(out + offset, h.first + offset + e.size, tail);
    free_blob(blob_);
    blob_ = nb;
}

void CompactListpack::rewiden(ScoreWidth width) {
    const Header h = header();
    // Only the score fields change size: three one-byte members at i16 take 15 bytes, and at f64
    // 15 - 6 + 24 = 33. With no blob this is 0, and the result is an empty blob of the requested
    // width.
    const std::uint64_t np = h.payload - h.count * std::uint64_t{score_bytes(h.width)} +
                             h.count * std::uint64_t{score_bytes(width)};
    char* nb = allocate_blob(np);
    write_header(nb, np, h.count, width);
    char* out = nb + kHeaderBytes;
    std::uint64_t off = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const Entry e = entry_at(h, off);
        out = write_entry(out, e.score, e.member, width);
        off += e.size;
    }
    free_blob(blob_);
    blob_ = nb;
}

void CompactListpack::move_entry(std::uint64_t from, double score) {
    // The entry leaves its place and re-enters at its new sorted place in one new blob, so that a
    // failing allocation leaves the member where it was.
    const Header h = header();
    const Entry old = entry_at(h, from);
    // `to` is an offset in the old layout, with the moving entry still counted. For 5-byte entries
    // a, b, c scored 10, 20, 30, moving a to 25 gives 10: b is copied, a written, then c, for the
    // order b, a, c.
    const std::uint64_t to = insertion_point(h, score, old.member, from);
    char* nb = allocate_blob(h.payload);
    write_header(nb, h.payload, h.count, h.width);
    char* out = nb + kHeaderBytes;
    auto copy = [&](std::uint64_t a, std::uint64_t b) {
        if (b > a) {
            std::memcpy(out, h.first + a, b - a);
            out += b - a;
        }
    };
    if (to <= from) {
        copy(0, to);
        out = write_entry(out, score, old.member, h.width);
        copy(to, from);
        copy(from + old.size, h.payload);
    } else {
        copy(0, from);
        copy(from + old.size, to);
        out = write_entry(out, score, old.member, h.width);
        copy(to, h.payload);
    }
    // Freed only now, because old.member and the copied ranges still point into the old blob.
    free_blob(blob_);
    blob_ = nb;
}

// `member` must not point into this blob, since rewiden frees the old bytes before the member is
// compared or written again.
CompactListpack::AddResult CompactListpack::add(double score, std::string_view member,
                                                std::uint64_t max_entries) {
    AddResult r;
    if (member.empty() || member.size() > kMaxMemberBytes) {
        r.does_not_fit = true;
        return r;
    }
    Header h = header();
    // The width only ever grows here, and f64 is kept once reached. A wider score therefore makes
    // every entry wider, not just its own.
    const ScoreWidth target =
        h.width == ScoreWidth::f64 ? ScoreWidth::f64 : wider(h.width, score_width_needed(score));
    const std::uint64_t reencoded = h.payload - h.count * std::uint64_t{score_bytes(h.width)} +
                                    h.count * std::uint64_t{score_bytes(target)};
    LocateResult at = locate(member, score, h);
    if (at.found) {
        r.existed = true;
        if (at.score == score) return r;
        // Even a score change can outgrow the blob. 6000 one-byte members at i16 take 30000 bytes,
        // but at f64 30000 - 12000 + 48000 = 66000, above the 65531 allowed, so the call reports
        // it and changes nothing.
        if (reencoded + 4 > kMaxPayloadPlusFour) {
            r.does_not_fit = true;
            return r;
        }
        // The cheapest case allocates nothing: with the same width and the same place, the score
        // bytes are overwritten behind the length prefix.
        if (target == h.width && sort_order_unchanged(score, member, at)) {
            const unsigned lb = static_cast<unsigned>(length_bytes(member.size()));
            write_score(blob_ + kHeaderBytes + at.offset + lb, h.width, score);
            r.changed = true;
            return r;
        }
        if (target != h.width) {
            rewiden(target);
            // rewiden moved every entry and freed the blob that the header and the neighbour views
            // pointed into, so both are read anew before the order is judged.
            h = header();
            at = locate(member, score, h);
        }
        if (sort_order_unchanged(score, member, at)) {
            const unsigned lb = static_cast<unsigned>(length_bytes(member.size()));
            write_score(blob_ + kHeaderBytes + at.offset + lb, h.width, score);
        } else {
            move_entry(at.offset, score);
        }
        r.changed = true;
        return r;
    }
    if (reencoded + entry_bytes(member.size(), target) + 4 > kMaxPayloadPlusFour ||
        h.count + 1u > max_entries) {
        r.does_not_fit = true;
        return r;
    }
    // Also gives a list without a blob its header, so that the insertion below finds the target
    // width already set.
    if (blob_ == nullptr || target != h.width) {
        rewiden(target);
        h = header();
    }
    // The place is searched again because widening shifts the offsets that locate returned.
    insert_sorted_at(insertion_point(h, score, member, kNotFound), score, member);
    r.changed = true;
    return r;
}

bool CompactListpack::check_invariants() const noexcept {
    if (blob_ == nullptr) return true;
    const Header h = header();
    if (blob_[7] != 0 || static_cast<unsigned>(h.width) > 2) return false;
    std::uint64_t off = 0;
    bool have_prev = false;
    Entry prev;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        if (off >= h.payload) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(h.first + off);
        unsigned lb;
        const std::uint64_t n = read_forward_length(p, &lb);
        const std::uint64_t es = entry_bytes(n, h.width);
        // Checked before the suffix is read, so that the backward read stays within the payload.
        if (off + es > h.payload) return false;
        unsigned lb2;
        if (read_backward_length(p + es, &lb2) != n || lb2 != lb) return false;
        const Entry e = entry_at(h, off);
        if (n == 0 || n > kMaxMemberBytes) return false;
        // The comparison relies on the widths being ordered from narrow to wide. Scores may need
        // less than the header's width, as after the widest one was erased, but never more.
        if (h.width != ScoreWidth::f64 && score_width_needed(e.score) > h.width) return false;
        if (have_prev && !entry_less(prev.score, prev.member, e.score, e.member)) return false;
        prev = e;
        have_prev = true;
        off += es;
    }
    // Bytes left over after the last counted entry mean that count and payload size disagree.
    return off == h.payload;
}

}  // namespace skelda::core
