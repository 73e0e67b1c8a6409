// libFuzzer target for script bodies in the Tcl and MicroPython engines: the first byte picks
// the engine and the form (EVAL, or SCRIPT LOAD then EVALSHA), the rest is the body. Whatever a
// body does, the engine must answer with exactly one well-formed RESP2 reply and never crash.
// Nested calls answer from a small table of canned replies (statuses, errors, nulls, nested
// arrays) instead of a server, so the bridges see every reply shape. Bodies that could loop or
// compute without end are skipped: the engines set no time limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "foundation/script_heap.h"
#include "command/resp_writer.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"

namespace skelda::core {

class Store {};

// The engines' heap counters, which the stand-in Store cannot hold.
ScriptHeapUsage& script_heaps_of(Store&) noexcept {
    static ScriptHeapUsage usage;
    return usage;
}

// The replies a nested call gets, chosen by the command name's length.
void handle_command_into(Store&, std::span<const std::string_view> request, std::string& out,
                         const CommandExecutionOptions&) {
    static const char* const kReplies[] = {
        "+OK\r\n",
        ":42\r\n",
        "$-1\r\n",
        "*-1\r\n",
        "*0\r\n",
        "-ERR canned failure\r\n",
        "$3\r\na\r\nb\r\n",
        "*3\r\n$1\r\na\r\n:-7\r\n*2\r\n-ERR inner\r\n$0\r\n\r\n",
        "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
    };
    const std::size_t pick = request.empty() ? 0 : request.front().size() % std::size(kReplies);
    out.append(kReplies[pick]);
}

namespace resp {
void append_error(std::string& out, std::string_view text) {
    out.push_back('-');
    out.append(text);
    out.append("\r\n");
}
void append_simple_string(std::string& out, std::string_view text) {
    out.push_back('+');
    out.append(text);
    out.append("\r\n");
}
void append_bulk_string(std::string& out, std::string_view bytes) {
    out.append("$" + std::to_string(bytes.size()) + "\r\n");
    out.append(bytes);
    out.append("\r\n");
}
void append_integer(std::string& out, std::int64_t value) {
    out.append(":" + std::to_string(value) + "\r\n");
}
void append_array_header(std::string& out, std::uint64_t count) {
    out.append("*" + std::to_string(count) + "\r\n");
}
}  // namespace resp

}  // namespace skelda::core

namespace {

using namespace skelda::core;

// Length of the one RESP2 reply at the start of `bytes`, or 0 when it is not exactly one.
std::size_t reply_length(std::string_view bytes, std::size_t at = 0, int depth = 0) {
    if (at >= bytes.size() || depth > 200) return 0;
    const std::size_t cr = bytes.find("\r\n", at);
    if (cr == std::string_view::npos) return 0;
    const char type = bytes[at];
    const std::string_view header = bytes.substr(at + 1, cr - at - 1);
    const std::size_t next = cr + 2;
    if (type == '+' || type == '-' || type == ':') return next - at;
    const long long n = std::atoll(std::string(header).c_str());
    if (type == '$') {
        if (n < 0) return next - at;
        const std::size_t end = next + static_cast<std::size_t>(n);
        if (end + 2 > bytes.size() || bytes.substr(end, 2) != "\r\n") return 0;
        return end + 2 - at;
    }
    if (type == '*') {
        std::size_t pos = next;
        for (long long i = 0; i < n; ++i) {
            const std::size_t len = reply_length(bytes, pos, depth + 1);
            if (len == 0) return 0;
            pos += len;
        }
        return pos - at;
    }
    return 0;
}

bool unbounded(std::string_view body) {
    for (const std::string_view word :
         {"while", "for",  "loop",     "time",  "lrepeat", "repeat", "**",   "pow",   "range", "<<",
          "*=",    "lmap", "tailcall", "after", "vwait",   "bytes",  "join", "rjust", "ljust", "format"}) {
        if (body.find(word) != std::string_view::npos) return true;
    }
    return false;
}

void check_one_reply(const std::string& out) {
    if (reply_length(out) != out.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (unbounded(body)) return 0;
    static Store store;
    static TclEngine tcl{store, NestedCommandDispatch{}};
    static UPythonEngine python{store, NestedCommandDispatch{}};
    const std::uint8_t selector = data[0];
    const std::string_view eval_args[] = {body, "1", "key", "arg"};
    std::string out;
    if (selector & 1) {
        python.eval(eval_args, out);
    } else {
        tcl.eval(eval_args, out);
    }
    check_one_reply(out);
    if (selector & 2) {
        out.clear();
        const std::string_view load[] = {"LOAD", body};
        if (selector & 1)
            python.script(load, out);
        else
            tcl.script(load, out);
        check_one_reply(out);
        if (out.size() == 47) {
            const std::string digest = out.substr(5, 40);
            const std::string_view sha_args[] = {digest, "0"};
            out.clear();
            if (selector & 1)
                python.eval_sha(sha_args, out);
            else
                tcl.eval_sha(sha_args, out);
            check_one_reply(out);
        }
    }
    if (selector & 4) {
        out.clear();
        const std::string_view flush[] = {"FLUSH"};
        if (selector & 1)
            python.script(flush, out);
        else
            tcl.script(flush, out);
    }
    return 0;
}
