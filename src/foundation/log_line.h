#pragma once
// The server's diagnostic lines. Each starts with "skelda-core: " (kLogLinePrefix) and goes whole to
// stdout or stderr, flushed at once, so that a line is out before whatever the process does next
// (a fork, an exit, a test reading the stream). Lines composed on a std::ostream start with
// kLogLinePrefix too.
//
// Logging is off the request path; the printf form formats into a stack buffer and allocates only
// for a line longer than that buffer.
// Header only, so that every library may log without linking one more.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace skelda::core {

inline constexpr std::string_view kLogLinePrefix = "skelda-core: ";

enum class LogTo { out, err };

namespace detail {

inline constexpr std::size_t kLogBufferBytes = 1024;

inline std::FILE* log_stream(LogTo to) noexcept { return to == LogTo::out ? stdout : stderr; }

// Writes kLogLinePrefix and `text` as one piece (stderr is unbuffered: one write, not two).
inline void write_log(LogTo to, std::string_view text) noexcept {
    std::FILE* stream = log_stream(to);
    char buffer[kLogBufferBytes];
    if (kLogLinePrefix.size() + text.size() <= sizeof buffer) {
        std::memcpy(buffer, kLogLinePrefix.data(), kLogLinePrefix.size());
        std::memcpy(buffer + kLogLinePrefix.size(), text.data(), text.size());
        std::fwrite(buffer, 1, kLogLinePrefix.size() + text.size(), stream);
    } else {
        ::flockfile(stream);
        std::fwrite(kLogLinePrefix.data(), 1, kLogLinePrefix.size(), stream);
        std::fwrite(text.data(), 1, text.size(), stream);
        ::funlockfile(stream);
    }
    std::fflush(stream);
}

}  // namespace detail

// Writes "skelda-core: " + text; `text` ends its own line(s).
inline void log_line(LogTo to, std::string_view text) noexcept { detail::write_log(to, text); }

// The same with printf formatting of the text after the prefix.
[[gnu::format(printf, 2, 3)]] inline void log_linef(LogTo to, const char* format, ...) noexcept {
    char buffer[detail::kLogBufferBytes];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        detail::write_log(to, std::string_view(buffer, static_cast<std::size_t>(n)));
        return;
    }
    try {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        text.pop_back();
        detail::write_log(to, text);
    } catch (...) {
        // Out of memory: the line is cut to the buffer rather than lost.
        detail::write_log(to, std::string_view(buffer, sizeof buffer - 1));
    }
}

}  // namespace skelda::core
