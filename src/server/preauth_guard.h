#pragma once
// Limits on what a connection may send before it has authenticated (when an auth file is
// configured): a request array of at most kMaxPreAuthElements elements, bulk strings of at
// most kMaxPreAuthBulkBytes bytes and inline lines of at most kMaxPreAuthBulkBytes bytes
// (without their line end), so that an anonymous peer cannot make the server buffer large
// requests. The guard finds where the first request in the input ends, so a session can
// hand the parser one request at a time while it is unauthenticated and check each request with
// the authentication state of its own moment.

#include <cstdint>
#include <string_view>

namespace skelda::core {

inline constexpr std::uint64_t kMaxPreAuthElements = 10;
inline constexpr std::uint64_t kMaxPreAuthBulkBytes = 16384;

struct PreAuthScan {
    enum class Status : std::uint8_t {
        complete,        // `end` is one past the request
        need_more,       // the request is not complete yet
        too_many_elements,
        bulk_too_large,
        inline_too_large,  // an inline line, complete or not, longer than kMaxPreAuthBulkBytes
        unchecked,       // malformed: the parser decides
    };
    Status status = Status::need_more;
    std::uint64_t end = 0;
};

PreAuthScan scan_preauth_request(std::string_view input);

}  // namespace skelda::core
