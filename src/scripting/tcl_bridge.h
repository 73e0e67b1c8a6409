#pragma once
// Conversions between RESP2 and Jim Tcl values.
//
// RESP2 to Tcl keeps no trace of a reply's kind: statuses, errors and bulk strings become strings,
// integers become integers, arrays become lists, nulls become empty values. Tcl to RESP2 decides
// by text: a plain value is an integer reply when its text is exactly the decimal form of a signed
// 64-bit integer, else a bulk string; every other kind is asked for with a typed reply, the
// three-element list {marker kind value}.
//
// Both directions recurse once per array level and stop at kTclMaxReplyDepth, so neither a deep
// reply nor a script's deeply nested typed arrays can exhaust the server thread's stack.

#include <cstddef>
#include <string>
#include <string_view>

struct Jim_Interp;
struct Jim_Obj;

namespace skelda::core::resp {
class ReplyReader;
}

namespace skelda::core::detail {

// The 16-byte marker that leads a typed reply.
inline constexpr std::string_view kTclReplyMarker{"\x1e\x1fSKELDA-REPLY\x1f\x1e", 16};
inline constexpr std::size_t kTclMaxReplyDepth = 128;
inline constexpr std::string_view kTclReplyTooDeep = "ERR script reply is nested too deeply";
inline constexpr std::string_view kTclServerReplyTooDeep = "server reply is nested too deeply";

// Converts the reader's next value (of a complete reply written by the server) and returns a
// new, unreferenced object; null when the reply nests deeper than kTclMaxReplyDepth.
Jim_Obj* resp_to_tcl(Jim_Interp* interp, resp::ReplyReader& reader);

// Appends exactly one RESP2 reply for `value`; past kTclMaxReplyDepth that reply is the error
// kTclReplyTooDeep, and a reply of more than `limit` bytes is the script memory error; nothing of
// the partial array is kept.
void tcl_result_to_resp(Jim_Interp* interp, Jim_Obj* value, std::string& out, std::size_t limit);

}  // namespace skelda::core::detail
