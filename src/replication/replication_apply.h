#pragma once
// The follower's half of replication: checks a decoded batch against the Store's lineage and
// offset, skips the mutations the Store already holds and executes the others in offset order as
// ordinary write commands (no write hook, no read-only refusal), advancing the Store's offset
// after each one.
//
// Failure behaviour: bad batches (empty, zero or overflowing offsets, another lineage, a gap) are
// refused before anything runs. A payload that is not one write command, or whose execution
// answers an error, stops the batch there: the mutations before it stay applied and the Store's
// offset is that of the last one applied, so handing the batch over again resumes after them.
// An exception that command execution lets through passes to the caller.

#include <string>

#include "replication/replication_frames.h"

namespace skelda::core {

namespace replication_text {
inline constexpr std::string_view kEmptyOrZeroBatch = "empty or zero-offset firehose batch";
inline constexpr std::string_view kLineageMismatch =
    "firehose replication lineage does not match the loaded state";
inline constexpr std::string_view kGapPrefix = "firehose logical offset gap: expected ";
inline constexpr std::string_view kGapReceived = ", received ";
inline constexpr std::string_view kInvalidWritePrefix = "invalid replicated RESP2 write: ";
inline constexpr std::string_view kNotAWrite = "firehose payload is not a recognized write command";
inline constexpr std::string_view kWriteFailedPrefix = "replicated write failed: ";
}  // namespace replication_text

// True when every mutation of the batch is now applied (also when all already were); false with
// the reason in `error` (emptied at the start) otherwise.
bool apply_firehose_batch(Store& store, const ReplicationBatch& batch, std::string& error);

}  // namespace skelda::core
