/*
 * Reads an RDB stream front to back in one pass and fills the store as each record completes.
 * Importer::run checks the header, then loops over type bytes: opcode consumes metadata, and value
 * reads a key and hands its body to the reader for that type. Bytes up to the end opcode are
 * folded into the checksum as they are read, so skipped and expired data has to be read too, never
 * seeked over. Lists are gathered in elements_ and pushed whole, while sorted-set pairs go
 * straight to the store. Failures surface as exceptions, and import then empties the store.
 */
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/rdb.h"
#include "persistence/rdb_containers.h"
#include "store/store.h"

namespace skelda::core::rdb {
namespace {

// Caps string lengths even when the stream cannot be measured and Reader::expect has no real limit
// to compare with.
constexpr std::uint64_t kImplausible = std::uint64_t{1} << 40;
constexpr std::uint64_t kMaxListElements = 0xFFFFFFFFull;
constexpr std::size_t kMaxMemberBytes = 65535;
// Used only to pick the error message after the store has refused a list; the store enforces its
// own limit.
constexpr std::size_t kMaxValueBytes = 65535;
constexpr std::size_t kReadStep = std::size_t{1} << 20;

// Entry i is the effect of eight single-bit steps on byte value i, which lets crc64 fold a whole
// byte with one lookup. The shifts go right because the CRC is reflected.
constexpr std::array<std::uint64_t, 256> make_table() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ull : crc >> 1;
        t[i] = crc;
    }
    return t;
}
constexpr std::array<std::uint64_t, 256> kTable = make_table();

[[noreturn]] void fail(const std::string& text) { throw rdb_error(text); }

std::string in_key(const char* what, std::string_view key) {
    std::string s(what);
    s += " in key '";
    s.append(key);
    s += "'";
    return s;
}

// The stream, the running checksum and how many bytes the stream still holds (when it can tell).
struct Reader {
    std::istream& in;
    std::uint64_t crc = 0;
    // The maximum stands for "unknown": expect then accepts any length, and a short stream is
    // noticed only when a read comes up short.
    std::uint64_t remaining = std::numeric_limits<std::uint64_t>::max();

    void fold(const char* p, std::size_t n) { crc = crc64(std::string_view(p, n), crc); }

    void read(char* p, std::size_t n) {
        in.read(p, static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n) fail("unexpected end of RDB");
        fold(p, n);
        // The min keeps the unsigned count from wrapping below zero.
        remaining -= std::min<std::uint64_t>(remaining, n);
    }
    unsigned char byte() {
        char c;
        read(&c, 1);
        return static_cast<unsigned char>(c);
    }
    // A length the stream cannot hold is truncation, found before anything is allocated for it.
    void expect(std::uint64_t n) const {
        if (n > remaining) fail("unexpected end of RDB");
    }
    void bytes(std::string& out, std::uint64_t n) {
        expect(n);
        out.clear();
        // Grows the buffer by at most 1 MiB ahead of the data actually read, so a false length in
        // an unmeasured stream fails early instead of allocating it all at once.
        while (out.size() < n) {
            const std::size_t have = out.size();
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - have, kReadStep));
            out.resize(have + step);
            read(out.data() + have, step);
        }
    }
    // Reads into a small buffer rather than seeking, because skipped bytes count towards the
    // checksum.
    void skip(std::uint64_t n) {
        expect(n);
        char buf[4096];
        while (n != 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
            read(buf, step);
            n -= step;
        }
    }
};

// With encoded set, value is not a length but the number of a special string encoding, which
// load_string interprets.
struct Length {
    std::uint64_t value = 0;
    bool encoded = false;
};

Length load_len(Reader& r) {
    const unsigned char b = r.byte();
    // The top two bits choose the form. 0 keeps a 6-bit length in this byte; 1 adds a second byte,
    // so 0x42 0x10 is 528; 3 marks an encoded string. The remaining form must be exactly 0x80 or
    // 0x81, followed by a big-endian length of four or eight bytes.
    switch (b >> 6) {
        case 0: return {b & 0x3Fu, false};
        case 1: return {(static_cast<std::uint64_t>(b & 0x3F) << 8) | r.byte(), false};
        case 3: return {b & 0x3Fu, true};
        default: break;
    }
    int width = 0;
    if (b == 0x80) {
        width = 4;
    } else if (b == 0x81) {
        width = 8;
    } else {
        fail("bad RDB length encoding");
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | r.byte();
    return {v, false};
}

// For places where a count or size is required, so that an encoding number is not mistaken for
// one.
std::uint64_t load_length(Reader& r) {
    const Length l = load_len(r);
    if (l.encoded) fail("expected a plain length in RDB");
    return l.value;
}

// Stream counterpart of the container helper: assembles little-endian bytes, then shifts up and
// back down to extend the sign.
std::int64_t little_signed(Reader& r, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(r.byte()) << (8 * i);
    const int shift = 64 - 8 * width;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

void lzf_decompress(std::string_view in, std::uint64_t expected, std::string& out) {
    out.clear();
    std::size_t i = 0;
    const std::size_t c = in.size();
    // Runs before each append, so the output never grows past the declared size, and that size is
    // never reserved in advance.
    auto fits = [&](std::uint64_t more) {
        if (out.size() + more > expected) fail("LZF length mismatch");
    };
    while (i < c) {
        const unsigned ctrl = static_cast<unsigned char>(in[i++]);
        // A control byte below 32 announces ctrl + 1 literal bytes, so a run has 1 to 32 of them.
        if (ctrl < 32) {
            const std::size_t run = ctrl + 1;
            if (run > c - i) fail("corrupt LZF literal");
            fits(run);
            out.append(in.data() + i, run);
            i += run;
            continue;
        }
        // Otherwise the top three bits hold the copy length less two, and 7 means that another
        // byte extends it, up to 7 + 255 + 2 = 264 bytes. The low five bits and the next byte form
        // the distance less one.
        std::size_t len = ctrl >> 5;
        if (len == 7) {
            if (i >= c) fail("corrupt LZF");
            len = static_cast<unsigned char>(in[i++]) + 7u;
        }
        if (i >= c) fail("corrupt LZF");
        const std::size_t distance = ((ctrl & 0x1Fu) << 8) + static_cast<unsigned char>(in[i++]) + 1;
        if (distance > out.size()) fail("corrupt LZF backref");
        fits(len + 2);
        // Copies byte by byte because source and destination may overlap. After "a", the bytes
        // 0x20 0x00 mean length 3 at distance 1 and produce "aaaa"; as out grows, the same
        // distance reaches the next source byte.
        for (std::size_t k = 0; k < len + 2; ++k) out.push_back(out[out.size() - distance]);
    }
    if (out.size() != expected) fail("LZF length mismatch");
}

// load_string; with `keep` false the bytes are consumed (and checksummed) without being kept.
void load_string(Reader& r, std::string& out, bool keep = true) {
    const Length l = load_len(r);
    if (!l.encoded) {
        if (l.value > kImplausible) fail("implausible length in RDB");
        if (keep) {
            r.bytes(out, l.value);
        } else {
            r.skip(l.value);
        }
        return;
    }
    // Encodings 0, 1 and 2 are signed integers of one, two and four bytes, turned into decimal
    // text so that callers see one kind of string.
    if (l.value <= 2) {
        const std::int64_t v = little_signed(r, l.value == 0 ? 1 : l.value == 1 ? 2 : 4);
        out = std::to_string(v);
        return;
    }
    if (l.value != 3) fail("bad RDB string encoding");
    // The compressed size precedes the plain size in the file.
    const std::uint64_t compressed = load_length(r);
    const std::uint64_t plain = load_length(r);
    if (plain > kImplausible) fail("implausible LZF length");
    if (compressed > kImplausible) fail("implausible length in RDB");
    std::string packed;
    r.bytes(packed, compressed);
    // The packed bytes have been read and checksummed by now; a skipped string is not
    // decompressed, so damage inside it shows only through the checksum.
    if (!keep) return;
    lzf_decompress(packed, plain, out);
}

void skip_string(Reader& r) {
    std::string unused;
    load_string(r, unused, false);
}

// The whole text must be a number; strtod's unread tail is damage, not a zero.
double parse_score_text(const std::string& text, std::string_view key) {
    // Empty text needs its own test: strtod would stop at its start, which is also its end, and
    // the check below would accept it as 0.
    if (text.empty()) fail(in_key("invalid score", key));
    errno = 0;
    char* end = nullptr;
    // strtod also accepts "inf" and "nan"; add_pair later clamps the first and refuses the second.
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) fail(in_key("invalid score", key));
    return v;
}

double element_score(const Element& e, std::string_view key) {
    if (e.is_int) return static_cast<double>(e.int_value);
    return parse_score_text(element_member(e), key);
}

// Detects at compile time whether the store offers an rpush with these arguments; push_list
// chooses its branch by it.
template <class S>
concept CanAppendLists = requires(S& s, std::string_view key, std::span<const std::string_view> items) {
    s.rpush(key, items, false, std::nullopt);
};

// Good for a single run: the counters, the checksum and the pending expiry start fresh with the
// object and are not reset. The string buffers are members so that successive records can reuse
// them.
class Importer {
public:
    Importer(Store& store, std::istream& in) : store_(store), r_{in} {}

    SnapshotLoadResult run() {
        result_.rdb = true;
        // Taken once, so expiries throughout the file are judged against the same instant.
        now_ms_ = store_.now_ms();
        // Must precede the first read, since remaining counts down from the current position.
        measure_stream();
        char magic[5];
        read_header(magic, 5);
        if (std::memcmp(magic, "REDIS", 5) != 0) fail("not a Redis RDB file");
        char digits[4];
        read_header(digits, 4);
        unsigned version = 0;
        for (char d : digits) {
            if (d < '0' || d > '9') fail("bad RDB version");
            // Builds the number from four decimal digits: "0009" gives 9.
            version = version * 10 + static_cast<unsigned>(d - '0');
        }
        if (version <= 5)
            fail("RDB older than Redis 2.6 (v" + std::to_string(version) + "); re-save under Redis >= 2.6");
        if (version > 11) fail("RDB newer than supported (v" + std::to_string(version) + ")");
        for (;;) {
            const unsigned char op = r_.byte();
            if (op == 0xFF) {
                // By now the checksum includes the 0xFF byte. The eight trailer bytes are read
                // directly from the stream because they are not part of what they check.
                const std::uint64_t computed = r_.crc;
                char sum[8];
                r_.in.read(sum, 8);
                if (r_.in.gcount() != 8) fail("unexpected end of RDB");
                std::uint64_t stored = 0;
                for (int i = 0; i < 8; ++i)
                    stored |= static_cast<std::uint64_t>(static_cast<unsigned char>(sum[i])) << (8 * i);
                if (stored != 0 && stored != computed) fail("RDB CRC64 mismatch");
                return result_;
            }
            // A byte that opcode does not recognise is the type of a key's value.
            if (!opcode(op)) value(op);
        }
    }

private:
    void measure_stream() {
        const auto here = r_.in.tellg();
        // A stream that cannot report its position keeps the "unknown" maximum.
        if (here < 0) return;
        r_.in.seekg(0, std::ios::end);
        const auto end = r_.in.tellg();
        r_.in.seekg(here);
        if (end >= here) r_.remaining = static_cast<std::uint64_t>(end - here);
    }
    // The checksum starts with the first magic byte, so the header is folded in as well.
    void read_header(char* p, std::size_t n) {
        r_.in.read(p, static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(r_.in.gcount()) != n) fail("unexpected end of RDB");
        r_.fold(p, n);
        r_.remaining -= std::min<std::uint64_t>(r_.remaining, n);
    }

    // True means the opcode and all its operands are consumed; leaving one unread would make the
    // loop take operand bytes for the next opcode. False means nothing beyond op was read.
    bool opcode(unsigned char op) {
        switch (op) {
            // The database number is dropped, so keys from all databases land in the one store
            // under their plain names.
            case 0xFE: load_length(r_); return true;
            // Seconds become milliseconds, the unit of now_ms_; four bytes times 1000 fits easily
            // in 64 bits.
            case 0xFD: expiry_ms_ = little_unsigned(4) * 1000; return true;
            case 0xFC: expiry_ms_ = little_unsigned(8); return true;
            case 0xFB:
                load_length(r_);
                load_length(r_);
                return true;
            case 0xFA:
                skip_string(r_);
                skip_string(r_);
                return true;
            case 0xF9: r_.skip(1); return true;
            case 0xF8: load_length(r_); return true;
            case 0xF7: fail("RDB contains module data; not supported");
            case 0xF5: skip_string(r_); return true;
            case 0xF4:
                load_length(r_);
                load_length(r_);
                load_length(r_);
                return true;
            default: return false;
        }
    }

    std::uint64_t little_unsigned(int width) {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(r_.byte()) << (8 * i);
        return v;
    }

    // An expiry opcode applies to the record that follows it. A key whose expiry has passed is
    // read (the checksum covers it) but not imported; a live key is imported without its expiry.
    void value(unsigned char type) {
        // Takes the pending expiry and clears it at once, so that it cannot carry over to the next
        // record.
        const std::optional<std::uint64_t> expiry = expiry_ms_;
        expiry_ms_.reset();
        // An expiry equal to the current time counts as passed.
        expired_ = expiry && *expiry <= now_ms_;
        // The readers raise keys only when they import something, so comparing afterwards tells an
        // imported value from a skipped one. An empty list raises nothing and matches none of the
        // counters below.
        const std::uint64_t keys_before = result_.keys;
        // The key has to be in key_ before read_value runs, because the readers use it for store
        // calls and error texts.
        load_string(r_, key_);
        read_value(type);
        if (expired_) {
            ++result_.expired_keys;
        } else if (result_.keys != keys_before) {
            if (expiry) ++result_.ignored_expiries;
        } else if (type == 0) {
            ++result_.skipped_strings;
        } else if (type == 2 || type == 11 || type == 20) {
            ++result_.skipped_sets;
        } else if (type == 4 || type == 13 || type == 16) {
            ++result_.skipped_hashes;
        }
    }

    // One value by its type byte: lists and sorted sets are imported, the types an import skips
    // are read past, the rest end the import.
    void read_value(unsigned char type) {
        switch (type) {
            case 0: skip_string(r_); return;
            case 1: read_plain_list(); return;
            case 2: skip_strings(load_length(r_)); return;
            case 3: read_plain_zset(false); return;
            case 4: skip_hash(); return;
            case 5: read_plain_zset(true); return;
            case 6:
            case 7: fail("RDB contains a module type; not supported");
            case 9: fail("zipmap hash (Redis < 2.6); re-save under Redis >= 2.6");
            case 10: read_ziplist_list(); return;
            // These sets and hashes are packed into one string, so a single skip passes the entire
            // value.
            case 11:
            case 13:
            case 16:
            case 20: skip_string(r_); return;
            case 12:
            case 17: read_packed_zset(type == 12); return;
            case 14: read_ziplist_nodes(); return;
            case 15:
            case 19:
            case 21: fail("RDB contains a stream; migrate streams with the import script");
            case 18: read_quicklist_nodes(); return;
            default: fail("unsupported RDB type " + std::to_string(type));
        }
    }

    void skip_strings(std::uint64_t n) {
        // The count needs no check up front: each string takes at least one byte, so a false count
        // runs into the end of the stream.
        for (std::uint64_t i = 0; i < n; ++i) skip_string(r_);
    }
    void skip_hash() {
        // The count is of field and value pairs, hence two strings per turn.
        const std::uint64_t n = load_length(r_);
        for (std::uint64_t i = 0; i < n; ++i) {
            skip_string(r_);
            skip_string(r_);
        }
    }

    // A list of one string per element.
    void read_plain_list() {
        const std::uint64_t n = load_length(r_);
        if (n > kMaxListElements) fail(in_key("list is too large", key_));
        // Every element takes at least one byte of the file.
        r_.expect(n);
        begin_list();
        // Reserving is acceptable only after the two checks above, as n comes from the file.
        elements_.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            load_string(r_, scratch_);
            append_element(scratch_);
        }
        finish_list();
    }

    // A sorted set of (member, score) pairs, the score as text or as 8 little-endian bytes.
    void read_plain_zset(bool binary_scores) {
        const std::uint64_t n = load_length(r_);
        for (std::uint64_t i = 0; i < n; ++i) {
            load_string(r_, scratch_);
            // scratch_ is passed by reference and holds the member while the score is still being
            // read, which is why text_score uses a buffer of its own.
            add_pair(scratch_, binary_scores ? binary_score() : text_score());
        }
        if (!expired_) ++result_.keys;
    }

    double binary_score() {
        char b[8];
        r_.read(b, 8);
        // Assembles the bits by shifting, so the result does not depend on the host's byte order,
        // then copies them unchanged into the double.
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k)
            bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[k])) << (8 * k);
        double score;
        std::memcpy(&score, &bits, sizeof score);
        return score;
    }

    // A sorted set packed into one ziplist or listpack of alternating members and scores.
    void read_packed_zset(bool ziplist) {
        load_string(r_, blob_);
        // Holds a member until its score arrives. For the entries a, 1, b, 2 the callback stores
        // a, calls add_pair(a, 1), and starts again with b.
        std::optional<std::string> member;
        auto pair = [&](const Element& e) {
            if (!member) {
                member = element_member(e);
            } else {
                add_pair(*member, element_score(e, key_));
                member.reset();
            }
        };
        if (ziplist) {
            walk_ziplist(blob_, pair);
        } else {
            walk_listpack(blob_, pair);
        }
        if (!expired_) ++result_.keys;
    }

    // A list packed into one ziplist.
    void read_ziplist_list() {
        load_string(r_, blob_);
        begin_list();
        parse_ziplist_values(blob_, [&](const std::string& text) { append_element(text); });
        finish_list();
    }

    // A list of ziplist nodes.
    void read_ziplist_nodes() {
        const std::uint64_t n = load_length(r_);
        // Called once, outside the loop, so that elements from all nodes gather into one list in
        // file order.
        begin_list();
        for (std::uint64_t i = 0; i < n; ++i) {
            load_string(r_, blob_);
            parse_ziplist_values(blob_, [&](const std::string& text) { append_element(text); });
        }
        finish_list();
    }

    // A list of nodes that each hold one plain element or a listpack of them.
    void read_quicklist_nodes() {
        const std::uint64_t n = load_length(r_);
        begin_list();
        for (std::uint64_t i = 0; i < n; ++i) {
            // The container kind comes before the node's string: 1 makes the entire string one
            // element, 2 makes it a listpack to unpack.
            const std::uint64_t container = load_length(r_);
            load_string(r_, blob_);
            if (container == 1) {
                append_element(blob_);
            } else if (container == 2) {
                walk_listpack(blob_, [&](const Element& e) { append_element(element_member(e)); });
            } else {
                fail("unsupported quicklist node container");
            }
        }
        finish_list();
    }

    double text_score() {
        const unsigned char b = r_.byte();
        // The first byte is the text's length up to 252; the three values above it stand for NaN
        // and the two infinities and have no text after them. NaN is passed on for add_pair to
        // refuse.
        if (b == 253) return std::numeric_limits<double>::quiet_NaN();
        if (b == 254) return HUGE_VAL;
        if (b == 255) return -HUGE_VAL;
        r_.bytes(scratch_score_, b);
        return parse_score_text(scratch_score_, key_);
    }

    void add_pair(const std::string& member, double score) {
        // These checks come before the expired test, so a bad pair ends the import even under an
        // expired key.
        if (std::isnan(score)) fail(in_key("NaN score", key_));
        if (member.size() > kMaxMemberBytes) fail(in_key("member exceeds 64 KiB", key_));
        // Infinities become the largest finite double of the same sign, so only finite scores
        // reach the store.
        if (std::isinf(score))
            score = score > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
        if (expired_) return;
        // A writer never repeats a member; a file that does is damaged, and what it would leave
        // (the later score over the earlier) is no state a saved set was in.
        if (store_.zadd(key_, score, member).added == 0) fail(in_key("duplicate sorted-set member", key_));
        ++result_.members;
    }

    void begin_list() { elements_.clear(); }
    void append_element(std::string_view text) {
        // Tested per element because lists built from nodes do not state their total in advance.
        if (elements_.size() >= kMaxListElements) fail(in_key("list is too large", key_));
        elements_.emplace_back(text);
    }
    void finish_list() {
        // An empty list creates no key and is not counted; an expired one was decoded only to move
        // past it.
        if (elements_.empty() || expired_) return;
        push_list(store_);
        ++result_.keys;
        result_.members += elements_.size();
    }
    template <class S>
    void push_list(S& store) {
        if constexpr (CanAppendLists<S>) {
            // The views point into elements_, which must not change until rpush returns.
            std::vector<std::string_view> views(elements_.begin(), elements_.end());
            try {
                store.rpush(key_, std::span<const std::string_view>(views), false, std::nullopt);
            } catch (const std::length_error&) {
                // Most often one element above the limit of a stored value: say which limit.
                for (const std::string& e : elements_) {
                    // Looks for an oversized element only after the store has refused the list, to
                    // name the likely cause; otherwise the general message below applies.
                    if (e.size() > kMaxValueBytes)
                        fail(in_key(("list element of " + std::to_string(e.size()) +
                                     " bytes exceeds the 65535-byte limit of a stored value")
                                        .c_str(),
                                    key_));
                }
                fail(in_key("list value does not fit the configured encoding", key_));
            }
        } else {
            // A list this build cannot hold is refused rather than dropped.
            fail(in_key("RDB lists not supported by this build", key_));
        }
    }

    Store& store_;
    Reader r_;
    // Returned only when the import succeeds; on failure the counts are lost with the importer.
    SnapshotLoadResult result_;
    std::string key_;
    std::string scratch_;
    std::string scratch_score_;
    std::string blob_;
    // Owns copies of the elements, since blob_ and scratch_ are overwritten while a list is still
    // being gathered.
    std::vector<std::string> elements_;
    std::uint64_t now_ms_ = 0;
    // Set by an expiry opcode and taken by the next value.
    std::optional<std::uint64_t> expiry_ms_;
    // Describes the current record; the readers still decode an expired value but leave the store
    // and their counters alone.
    bool expired_ = false;
};

}  // namespace

std::uint64_t crc64(std::string_view bytes, std::uint64_t crc) noexcept {
    // The low byte of the running value picks the table entry. Passing an earlier result as crc
    // continues it, so folding "ab" and then "c" equals folding "abc" at once.
    for (const char ch : bytes) crc = kTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc;
}

SnapshotLoadResult import(Store& store, std::istream& in) {
    // Starting empty also matters for the duplicate check in add_pair: a member already in the
    // store would look like a repeat within the file.
    store.clear();
    try {
        return Importer(store, in).run();
    } catch (...) {
        store.clear();
        throw;
    }
}

}  // namespace skelda::core::rdb
