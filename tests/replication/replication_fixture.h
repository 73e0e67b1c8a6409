#pragma once
// Test support: a leader Store whose writes go through the real command layer with a write hook
// that builds their mutations, committed per request as batches the way the leader runtime does.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "command/framer/resp_parser.h"
#include "replication/replication_frames.h"
#include "replication/replication_mutations.h"
#include "store/store.h"

namespace skelda::core::testing {

// A payload as its fields joined by single spaces ("SET k v"), for readable expectations.
inline std::string readable(std::string_view payload) {
    RespParser parser;
    std::vector<std::string_view> fields;
    std::string error;
    if (!detail::parse_firehose_frame(payload, fields, parser, error)) return "<" + error + ">";
    std::string text;
    for (const std::string_view f : fields) {
        if (!text.empty()) text.push_back(' ');
        text.append(f);
    }
    return text;
}

class Leader {
public:
    explicit Leader(StoreOptions options = {}) : store(options) {
        options_.hook_context = this;
        options_.write_hook = &Leader::hook;
    }

    // Runs one request; its mutations stay pending until commit().
    std::string run(const std::vector<std::string>& words) {
        std::vector<std::string_view> views(words.begin(), words.end());
        std::string out;
        handle_command_into(store, views, out, options_);
        return out;
    }

    // The pending mutations as one batch at the next offsets; none when nothing is pending.
    std::optional<ReplicationBatch> commit() {
        if (pending.empty()) return std::nullopt;
        ReplicationBatch batch{store.replication_id(), store.replication_offset() + 1, std::move(pending)};
        pending.clear();
        store.set_replication_offset(store.replication_offset() + batch.mutations.size());
        return batch;
    }

    std::vector<std::string> pending_readable() const {
        std::vector<std::string> out;
        for (const ReplicationMutation& m : pending) out.push_back(readable(m.payload));
        return out;
    }

    Store store;
    std::vector<ReplicationMutation> pending;
    std::string builder_error;   // what the builder threw, if it did
    std::string count_mismatch;  // the first write whose counted mutations differ from the built ones

private:
    static void hook(void* context, Store& store, const Command& command, std::string_view reply) {
        auto* self = static_cast<Leader*>(context);
        // The counting path must agree with the builder on every write, throws included.
        std::string counted_error, built_error;
        std::uint64_t counted = 0;
        std::size_t built_count = 0;
        try {
            counted = count_replication_mutations(store, command, reply);
        } catch (const std::exception& e) {
            counted_error = e.what();
        }
        try {
            std::vector<ReplicationMutation> built = build_replication_mutations(store, command, reply);
            built_count = built.size();
            for (ReplicationMutation& m : built) self->pending.push_back(std::move(m));
        } catch (const std::exception& e) {
            built_error = e.what();
            self->builder_error = built_error;
        }
        if (self->count_mismatch.empty() && (counted_error != built_error || counted != built_count)) {
            self->count_mismatch = std::string(command.name) + ": counted " + std::to_string(counted) +
                                   " \"" + counted_error + "\", built " + std::to_string(built_count) +
                                   " \"" + built_error + "\"";
        }
    }

    CommandExecutionOptions options_{};
};

}  // namespace skelda::core::testing
