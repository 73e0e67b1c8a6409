#pragma once
// Conversions between RESP2 and MicroPython objects; both run inside the engine's interpreter,
// under an error handler of the engine (errors travel by the interpreter's non-local return).
//
// RESP2 to Python: bulk strings, statuses and errors become str, integers int, arrays list,
// nulls None. Python to RESP2: None and False the null bulk string, True 1, int an integer reply
// (OverflowError beyond the signed 64-bit range), float a "%.17g" bulk string, str and bytes bulk
// strings, list and tuple arrays, {"err": text} an error, {"ok": text} a status, anything else the
// null bulk string.
//
// Both recurse once per array level and stop at kUpythonMaxReplyDepth with RuntimeError, so a
// list that contains itself or a deeply nested reply cannot exhaust the server thread's stack.

#include <cstddef>
#include <string>

namespace skelda::core::resp {
class ReplyReader;
}

namespace skelda::core::detail {

inline constexpr std::size_t kUpythonMaxReplyDepth = 128;

// Reads the reader's next value and returns a new interpreter object; may raise MemoryError, or
// RuntimeError past the depth bound.
void* resp_to_py(resp::ReplyReader& reader);

// Appends one RESP2 reply for `value`; on OverflowError or RuntimeError `out` holds a partial
// reply, which the caller drops. False (and `out` partial) when the reply would take more than
// `limit` bytes: no further list element is added past that.
bool py_to_resp(void* value, std::string& out, std::size_t limit);

}  // namespace skelda::core::detail
