#pragma once
// What the template families share beyond the dispatcher's helpers; their templates are rows of
// the template table (sbe_dispatch.h).
//
// Beyond what the dispatcher does for the first var-data key, each family expires a due key it
// reads after a group (or as a second key) before using it, so a key whose deadline has passed is
// absent on every single-key path, as over RESP. Results are bounded before the store is asked:
// a pop, range or random draw whose reply could not fit one SBE group (more than 65,534 entries)
// is refused with "result too large for one SBE array reply" and removes or draws nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sbe/codec/sbe_codec.h"
#include "store/store_options.h"
#include "types/packed/packed_zset_kind.h"

namespace skelda::core {

class Store;
struct CommandExecutionOptions;

namespace sbe {

// ErrorReply "ERR" "member is not a valid INT32" (INT64, UUID): a member text the kind cannot hold.
void reply_invalid_packed_member(std::string& out, PackedZSetKind kind);

// The implementation byte of LPush and RPush: 0 the server default, 1 pma, 2 segmented; any other
// byte appends ErrorReply "ERR" "invalid list implementation" and returns false.
bool decode_list_implementation(std::uint8_t byte, std::optional<ListImplementation>& implementation,
                                std::string& out);

// State-form replication: ZADD key "0" member, once per member (the hook re-reads each member).
void replicate_sbe_zset_members(const CommandExecutionOptions& options, Store& store, std::string_view key,
                                std::span<const std::string_view> members,
                                std::string_view reply = kAppliedWriteReply);
// State-form replication: one SADD key member... naming every touched member; nothing for none.
void replicate_sbe_set_members(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> members,
                               std::string_view reply = kAppliedWriteReply);

// A key the dispatcher has not seen (it follows a group, or is not the first field): a due one is
// expired here, as the dispatcher does for a leading key.
std::string_view read_key(skelda_sbe::MessageDecoder& message, Store& store);
// The var-data fields of a group whose entries hold one each, appended to `into` in order.
void append_var_group(skelda_sbe::MessageDecoder& message, std::vector<std::string_view>& into);
// The same into `into` emptied first (a per-thread scratch vector keeps its capacity).
std::vector<std::string_view>& read_var_group(skelda_sbe::MessageDecoder& message,
                                              std::vector<std::string_view>& into);

namespace detail {

// Empties a per-thread scratch vector, keeping its capacity.
template <class V>
V& reset(V& scratch) {
    scratch.clear();
    return scratch;
}

}  // namespace detail
}  // namespace sbe
}  // namespace skelda::core
