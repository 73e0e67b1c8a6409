// libFuzzer target for RespParser. The input is fed twice: whole, and in
// pieces whose sizes come from the input itself, with frames popped at once
// like a session does. Both runs must latch the same error and yield the
// same frames (those completed before an error included), and without an
// error leave the same partial input.
// The whole run is also checked against a plain reference parser written
// from the protocol rules. Every view handed out is read in full, so a stale
// view shows up under ASan.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command/framer/resp_parser.h"

namespace {

using skelda::core::RespParser;

struct Run {
    std::vector<std::vector<std::string>> frames;
    std::string error;
    bool unparsed = false;
};

void check(bool condition) {
    if (!condition) std::abort();
}

void drain(RespParser& parser, Run& run, std::vector<std::string_view>& out) {
    while (parser.pop_into(out)) {
        std::vector<std::string> frame;
        for (std::string_view field : out) frame.emplace_back(field);  // reads every byte
        run.frames.push_back(std::move(frame));
        parser.check_invariants();
    }
}

// ---- reference: one frame at a time, no resumption, no vector unit --------

enum class Ref { complete, need_more, error };

std::size_t find_line_end(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i + 1 < s.size(); ++i) {
        if (s[i] == '\r' && s[i + 1] == '\n') return i;
    }
    return std::string_view::npos;
}

// Bytes of a line that are certainly content: a trailing CR may still turn
// out to be the start of the line end.
std::size_t known_content(std::string_view s, std::size_t start) {
    std::size_t n = s.size() - start;
    if (n > 0 && s.back() == '\r') --n;
    return n;
}

bool reference_length(std::string_view text, std::uint64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == text.size()) return false;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    if (text.size() - i > 19) return false;
    unsigned __int128 v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (v > 9223372036854775807ULL || (negative && v != 0)) return false;
    value = static_cast<std::uint64_t>(v);
    return true;
}

Ref reference_frame(std::string_view s, std::size_t& p, std::vector<std::string>& frame, std::string& error) {
    constexpr std::size_t kHeader = RespParser::kMaxHeaderLineLength;
    const auto header = [&](std::size_t start, std::string_view too_large, std::string_view invalid,
                            std::uint64_t& value, std::size_t& after) -> Ref {
        std::size_t cr = find_line_end(s, start + 1);
        if (cr == std::string_view::npos) {
            if (known_content(s, start) > kHeader) {
                error = too_large;
                return Ref::error;
            }
            return Ref::need_more;
        }
        if (cr - start > kHeader) {
            error = too_large;
            return Ref::error;
        }
        if (!reference_length(s.substr(start + 1, cr - start - 1), value)) {
            error = invalid;
            return Ref::error;
        }
        after = cr + 2;
        return Ref::complete;
    };
    if (s[p] == '*') {
        std::uint64_t count = 0;
        std::size_t q = 0;
        Ref r = header(p, skelda::core::kRespErrorMultibulkTooLarge,
                       skelda::core::kRespErrorInvalidMultibulkLength, count, q);
        if (r != Ref::complete) return r;
        if (count > RespParser::kMaxMultibulkLength) {
            error = skelda::core::kRespErrorMultibulkTooLarge;
            return Ref::error;
        }
        for (std::uint64_t e = 0; e < count; ++e) {
            if (q >= s.size()) return Ref::need_more;
            if (s[q] != '$') {
                error = skelda::core::kRespErrorExpectedBulkString;
                return Ref::error;
            }
            std::uint64_t length = 0;
            std::size_t data = 0;
            r = header(q, skelda::core::kRespErrorBulkTooLarge, skelda::core::kRespErrorInvalidBulkLength,
                       length, data);
            if (r != Ref::complete) return r;
            if (length > RespParser::kMaxBulkLength) {
                error = skelda::core::kRespErrorBulkTooLarge;
                return Ref::error;
            }
            if (s.size() < data + length + 2) return Ref::need_more;
            if (s.substr(data + length, 2) != "\r\n") {
                error = skelda::core::kRespErrorInvalidBulkTerminator;
                return Ref::error;
            }
            frame.emplace_back(s.substr(data, length));
            q = data + length + 2;
        }
        p = q;
        return Ref::complete;
    }
    std::size_t cr = find_line_end(s, p);
    if (cr == std::string_view::npos) {
        if (known_content(s, p) > RespParser::kMaxInlineLength) {
            error = skelda::core::kRespErrorInlineTooLarge;
            return Ref::error;
        }
        return Ref::need_more;
    }
    if (cr - p > RespParser::kMaxInlineLength) {
        error = skelda::core::kRespErrorInlineTooLarge;
        return Ref::error;
    }
    std::string field;
    for (std::size_t i = p; i < cr; ++i) {
        if (s[i] == ' ' || s[i] == '\t') {
            if (!field.empty()) frame.push_back(field);
            field.clear();
        } else {
            field.push_back(s[i]);
        }
    }
    if (!field.empty()) frame.push_back(field);
    p = cr + 2;
    return Ref::complete;
}

Run reference(std::string_view s) {
    Run run;
    std::size_t p = 0;
    while (p < s.size()) {
        std::vector<std::string> frame;
        const bool inline_form = s[p] != '*';
        Ref r = reference_frame(s, p, frame, run.error);
        if (r == Ref::error) return run;  // frames before the bad one are still handed out
        if (r == Ref::need_more) {
            run.unparsed = true;
            return run;
        }
        if (inline_form && frame.empty()) continue;  // a blank line is no request
        run.frames.push_back(std::move(frame));
    }
    return run;
}

// ---- the parser under test --------------------------------------------------

Run feed(std::string_view input, std::string_view chunk_sizes) {
    RespParser parser;
    Run run;
    std::vector<std::string_view> out;
    std::size_t at = 0;
    std::size_t next_size = 0;
    while (at < input.size()) {
        std::size_t n = input.size() - at;
        if (!chunk_sizes.empty()) {
            n = std::min<std::size_t>(
                n, 1 + static_cast<unsigned char>(chunk_sizes[next_size++ % chunk_sizes.size()]) % 64);
        }
        parser.append(input.substr(at, n));
        at += n;
        parser.check_invariants();
        drain(parser, run, out);
    }
    run.error = parser.error();
    run.unparsed = parser.has_unparsed_input();
    parser.clear();
    parser.check_invariants();
    check(!parser.has_error() && !parser.has_queued_frames() && !parser.has_unparsed_input());
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte says how many of the following bytes steer the chunking.
    std::size_t steering = size == 0 ? 0 : std::min<std::size_t>(size - 1, data[0] % 16);
    std::string_view chunk_sizes = bytes.substr(size == 0 ? 0 : 1, steering);
    std::string_view input = bytes.substr(size == 0 ? 0 : 1 + steering);

    Run whole = feed(input, {});
    Run expected = reference(input);
    check(whole.error == expected.error);
    check(whole.frames == expected.frames);
    check(whole.unparsed == expected.unparsed);
    Run pieces = feed(input, chunk_sizes.empty() ? std::string_view("\0", 1) : chunk_sizes);
    check(whole.error == pieces.error);
    check(whole.frames == pieces.frames);
    if (whole.error.empty()) check(whole.unparsed == pieces.unparsed);
    return 0;
}
