/*
 * Finds the end of the first request in a buffer by reading only its framing: the array header,
 * each bulk length, or the newline of an inline line. It keeps no state, so after need_more the
 * caller scans again from the first byte with more input. Limits are tested on the announced
 * numbers, before the data they announce has arrived.
 */
#include "server/preauth_guard.h"

#include "command/resp_parser.h"

namespace skelda::core {

namespace {

// Reads the decimal after a type byte up to CR LF. False when malformed or absurdly long.
enum class Line { ok, incomplete, bad };

// Expects `pos` at the type byte and sets `value` and `next` only with Line::ok. For "*12\r\n" at
// 0 it stops at the CR at 3, and gives value 12 and next 5.
Line read_count(std::string_view in, std::uint64_t pos, std::int64_t& value, std::uint64_t& next) {
    const std::uint64_t limit = pos + 1 + RespParser::kMaxHeaderLineLength;
    std::uint64_t i = pos + 1;
    bool negative = false;
    if (i < in.size() && in[i] == '-') {
        negative = true;
        ++i;
    }
    std::uint64_t v = 0;
    std::uint64_t digits = 0;
    for (; i < in.size() && i < limit; ++i) {
        const char c = in[i];
        if (c == '\r') break;
        if (c < '0' || c > '9') return Line::bad;
        // Digits stop adding up once v reaches 2^40, so a long number cannot overflow yet stays
        // far above both limits.
        if (v < (std::uint64_t{1} << 40)) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    // Tested before the incomplete case, so an endless run of digits is refused instead of being
    // waited for.
    if (i >= limit) return Line::bad;
    if (i + 1 >= in.size()) return Line::incomplete;
    if (in[i + 1] != '\n' || digits == 0) return Line::bad;
    value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    next = i + 2;
    return Line::ok;
}

}  // namespace

PreAuthScan scan_preauth_request(std::string_view in) {
    using S = PreAuthScan::Status;
    if (in.empty()) return {S::need_more, 0};
    if (in[0] != '*') {
        // Only the first kMaxPreAuthBulkBytes + 2 bytes can hold the end of an acceptable line.
        const std::string_view window = in.substr(0, kMaxPreAuthBulkBytes + 2);
        const auto nl = window.find('\n');
        std::uint64_t length = nl != std::string_view::npos ? nl : window.size();
        if (length > 0 && window[length - 1] == '\r') --length;  // the CR of the line end
        // Without a newline, length counts what has arrived so far, so an overlong line is refused
        // before it ends.
        if (length > kMaxPreAuthBulkBytes) return {S::inline_too_large, 0};
        if (nl != std::string_view::npos) return {S::complete, nl + 1};
        return {S::need_more, 0};
    }
    std::int64_t count = 0;
    std::uint64_t pos = 0;
    switch (read_count(in, 0, count, pos)) {
        case Line::incomplete: return {S::need_more, 0};
        case Line::bad: return {S::unchecked, 0};
        case Line::ok: break;
    }
    if (count > static_cast<std::int64_t>(kMaxPreAuthElements)) return {S::too_many_elements, 0};
    // A zero or negative count skips the loop, and the request ends right after its header line.
    for (std::int64_t e = 0; e < count; ++e) {
        if (pos >= in.size()) return {S::need_more, 0};
        if (in[pos] != '$') return {S::unchecked, 0};
        std::int64_t length = 0;
        std::uint64_t body = 0;
        switch (read_count(in, pos, length, body)) {
            case Line::incomplete: return {S::need_more, 0};
            case Line::bad: return {S::unchecked, 0};
            case Line::ok: break;
        }
        if (length < 0) return {S::unchecked, 0};
        if (length > static_cast<std::int64_t>(kMaxPreAuthBulkBytes)) return {S::bulk_too_large, 0};
        // In "*1\r\n$4\r\nPING\r\n" the body starts at 8, so pos becomes 8 + 4 + 2 = 14, the size
        // of the input.
        pos = body + static_cast<std::uint64_t>(length) + 2;
        if (pos > in.size()) return {S::need_more, 0};
    }
    return {S::complete, pos};
}

}  // namespace skelda::core
