#pragma once
// The mutations that reproduce one executed write on a follower.
//
// Two strategies, chosen by command type:
//   - state-based: for every item the command names (a string key, a key's expiry, a hash field,
//     a sorted-set member, a set member) the current state is read from the Store and one write
//     sets exactly that state, or deletes the item when it is gone. Only item names come from the
//     command; values, scores and deadlines come from the Store.
//   - forwarding: the command as sent (name with its letter case and prefix, then its arguments).
//
// After the items of a hash, sorted set or set and after a forwarded command, each key the write
// named that has a deadline gets its PEXPIREAT too: a follower that has already expired the key
// by its own clock (the write came just before the deadline here) must not keep the key the
// write recreates there.
//
// A write that failed (an error reply, or an empty reply: the command was unwound by an
// exception) may still have changed the Store part-way, for example when the memory ceiling
// stopped it after some of its items. The execution frame marks the Store's key-change count when
// a write begins; when the count moved, a failed write replicates what it left behind:
//   - state-based commands emit the state of every item they name (items on a key that now holds
//     another type are skipped: the command cannot have changed them);
//   - forwarded commands, which cannot be repeated safely, emit the whole current state of every
//     key they name (DEL, then the contents in chunks, then the deadline); arrays get the state
//     of each index that ARSET, ARMSET or ARDEL names;
//   - a failed DEL sends DEL only for the keys that are gone (DEL only removes);
//   - ARINSERT, ARSEEK and SKELDA.RT.ARRESERVE stopped part-way name no item whose state could be
//     sent: they throw kPartialWriteNotReplicable, so the runtime fails rather than lets a
//     follower diverge.
// A failed write that changed nothing gives no mutation.
//
// Failure behaviour: only reads the Store. Throws std::runtime_error kSpopUndecodable for an SPOP
// reply it cannot read, std::runtime_error kPartialWriteNotReplicable (above), and whatever
// make_replication_compaction_key or allocation throws; a throw discards the partial result.

#include <cstdint>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "replication/replication_frames.h"

namespace skelda::core {

namespace replication_text {
inline constexpr std::string_view kSpopUndecodable = "could not decode SPOP result for replication";
inline constexpr std::string_view kPartialWriteNotReplicable =
    "a write that stopped part-way cannot be replicated";
}  // namespace replication_text

// `store` in its post-command state, `command` the executed command, `reply` the bytes the
// command appended. The mutations in emission order, possibly none.
std::vector<ReplicationMutation> build_replication_mutations(const Store& store, const Command& command,
                                                             std::string_view reply);

// How many mutations build_replication_mutations would return for the same arguments, without
// encoding them: what a leader with no replica counts into its offsets. Throws what the builder
// throws, in the same cases; allocates nothing on the paths of a successful write (a failed
// write that changed the Store may still allocate while it walks the keys it names).
std::uint64_t count_replication_mutations(const Store& store, const Command& command, std::string_view reply);

// Members of an SPOP reply (one bulk string, an array of them, or a null), in reply order.
// Throws std::runtime_error kSpopUndecodable for anything else.
std::vector<std::string_view> decode_spop_reply(std::string_view reply);

namespace detail {

// True when `reply` is exactly one complete RESP2/RESP3 value, read with resp::ReplyReader: a
// reply cut short by an exception is not a success, whatever its first byte.
bool is_one_complete_reply(std::string_view reply);
// The same walk without the reader, for the replies writes give: true only where
// is_one_complete_reply is true; false means "not shown here" (an unusual number form, a cut
// reply), and the reader decides. Every successful forwarded write asks, so this one is cheap.
bool proves_one_complete_reply(std::string_view reply) noexcept;

}  // namespace detail

}  // namespace skelda::core
