/*
 * Replays a leader's batch on the follower's store by running each mutation as an ordinary
 * command. The batch must continue the store's own lineage and offset; a part already applied is
 * skipped, and a gap is refused. The offset advances after each command, so a failure midway keeps
 * the earlier writes and a repeated batch resumes behind them.
 */
#include "replication/replication_apply.h"

#include <limits>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "command/framer/resp_parser.h"

namespace skelda::core {

bool apply_firehose_batch(Store& store, const ReplicationBatch& batch, std::string& error) {
    error.clear();
    const std::uint64_t count = batch.mutations.size();
    if (count == 0 || batch.first_offset == 0) {
        error = replication_text::kEmptyOrZeroBatch;
        return false;
    }
    // Keeps the last offset below from wrapping: three mutations starting at the maximum minus 1
    // give 2 > 1 and are refused.
    if (count - 1 > std::numeric_limits<std::uint64_t>::max() - batch.first_offset) {
        error = firehose_text::kOffsetsOverflow;
        return false;
    }
    if (!store.replication_identity().present || store.replication_id() != batch.id) {
        error = replication_text::kLineageMismatch;
        return false;
    }
    const std::uint64_t applied = store.replication_offset();
    const std::uint64_t last = batch.first_offset + (count - 1);
    if (applied >= last) return true;
    if (batch.first_offset > applied + 1) {
        error = replication_text::kGapPrefix;
        error += std::to_string(applied + 1);
        error += replication_text::kGapReceived;
        error += std::to_string(batch.first_offset);
        return false;
    }

    std::vector<std::string_view> fields;
    std::string reply;
    // With 12 applied and a batch starting at 11, i begins at 2, the mutation with offset 13.
    for (std::uint64_t i = applied + 1 - batch.first_offset; i < count; ++i) {
        RespParser parser;
        fields.clear();
        if (!detail::parse_firehose_frame(batch.mutations[i].payload, fields, parser, error)) {
            error.insert(0, replication_text::kInvalidWritePrefix);
            return false;
        }
        const CommandParseResult parsed = parse_command(fields);
        if (!parsed.ok) {
            error = parsed.error;
            return false;
        }
        if (parsed.command.type == CommandType::kUnknown || !command_mutates_store(parsed.command.type)) {
            error = replication_text::kNotAWrite;
            return false;
        }
        reply.clear();
        execute_command_into(store, parsed.command, reply, CommandExecutionOptions{});
        if (!reply.empty() && reply.front() == '-') {
            const std::size_t end = reply.find("\r\n");
            error = replication_text::kWriteFailedPrefix;
            // Drops the leading '-' and the line end: for "-ERR x\r\n", end is 6 and the five
            // characters "ERR x" are copied.
            error.append(reply, 1, end == std::string::npos ? std::string::npos : end - 1);
            return false;
        }
        store.set_replication_offset(batch.first_offset + i);
    }
    store.complete_replication_batch(last);
    return true;
}

}  // namespace skelda::core
