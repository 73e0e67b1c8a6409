#pragma once
// What the script-body fuzzers share: nested commands answered from a table of canned replies
// (so no Store is needed), the RESP2 writers the engines call, and a check that an outcome is
// exactly one well-formed RESP2 frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "command/execute.h"
#include "foundation/script_heap.h"

namespace skelda::core {

class Store {};

// The engines' heap counters, which the stand-in Store cannot hold.
ScriptHeapUsage& script_heaps_of(Store&) noexcept {
    static ScriptHeapUsage usage;
    return usage;
}

// Canned replies, picked by the length of the command name.
void handle_command_into(Store&, std::span<const std::string_view> request, std::string& out,
                         const CommandExecutionOptions&) {
    static const char* const kReplies[] = {
        "+OK\r\n",
        "$-1\r\n",
        ":42\r\n",
        "-ERR canned failure\r\n",
        "$3\r\nabc\r\n",
        "*3\r\n:1\r\n$1\r\nx\r\n*2\r\n+S\r\n-E e\r\n",
        "*-1\r\n",
        "*0\r\n",
        ":-9223372036854775808\r\n",
        "*2\r\n$-1\r\n*1\r\n*0\r\n",
    };
    out += kReplies[request[0].size() % (sizeof(kReplies) / sizeof(kReplies[0]))];
}

namespace resp {
void append_error(std::string& out, std::string_view text) {
    out += '-';
    out += text;
    out += "\r\n";
}
void append_simple_string(std::string& out, std::string_view text) {
    out += '+';
    out += text;
    out += "\r\n";
}
void append_bulk_string(std::string& out, std::string_view bytes) {
    out += '$' + std::to_string(bytes.size()) + "\r\n";
    out += bytes;
    out += "\r\n";
}
void append_integer(std::string& out, std::int64_t value) { out += ':' + std::to_string(value) + "\r\n"; }
void append_array_header(std::string& out, std::uint64_t count) {
    out += '*' + std::to_string(count) + "\r\n";
}
}  // namespace resp

namespace fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// The length of one well-formed RESP2 frame at `p`, or 0.
inline std::size_t frame(std::string_view s, std::size_t p) {
    if (p >= s.size()) return 0;
    const std::size_t eol = s.find("\r\n", p);
    if (eol == std::string_view::npos) return 0;
    const std::string_view head = s.substr(p + 1, eol - p - 1);
    switch (s[p]) {
        case '+':
        case '-':
        case ':': return head.find('\n') == std::string_view::npos ? eol + 2 - p : 0;
        case '$': {
            const long long n = std::atoll(std::string(head).c_str());
            if (n < 0) return eol + 2 - p;
            const std::size_t end = eol + 2 + static_cast<std::size_t>(n);
            if (end + 2 > s.size() || s.substr(end, 2) != "\r\n") return 0;
            return end + 2 - p;
        }
        case '*': {
            const long long n = std::atoll(std::string(head).c_str());
            std::size_t q = eol + 2;
            for (long long i = 0; i < n; ++i) {
                const std::size_t len = frame(s, q);
                if (len == 0) return 0;
                q += len;
            }
            return q - p;
        }
        default: return 0;
    }
}

// Runs eval and SCRIPT LOAD of `body` and checks that each gives exactly one frame; flushes the
// cache now and then so that it stays small.
template <class Engine>
void eval_and_load(Engine& engine, std::string_view body) {
    const std::string_view args[] = {body, "1", "key", "arg"};
    std::string out;
    engine.eval(args, out);
    check(frame(out, 0) == out.size());
    out.clear();
    const std::string_view load[] = {"LOAD", body};
    engine.script(load, out);
    check(frame(out, 0) == out.size());
    if (engine.cached_scripts() > 256) {
        out.clear();
        const std::string_view flush[] = {"FLUSH"};
        engine.script(flush, out);
    }
}

}  // namespace fuzz
}  // namespace skelda::core
