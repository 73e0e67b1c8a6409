// libFuzzer target: hostile firehose input and hostile writes on a leader.
//   first byte even: the rest is one frame for the hello and batch decoders; a batch that decodes
//     is applied to a follower Store (its lineage and offset made to match, so its payloads run);
//   first byte odd: the rest is requests (fields split at NUL, requests at LF); the writes among
//     them run on a leader Store whose write hook builds their mutations; each request's mutations travel as
//     an encoded batch to the follower. The builder may refuse a write (an exception), never crash.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "replication/replication_apply.h"
#include "replication/replication_mutations.h"
#include "store/store.h"

namespace {

using namespace skelda::core;

StoreOptions capped() {
    StoreOptions o;
    o.maxmemory = 64ull << 20;
    return o;
}

Store& leader() {
    static Store store{capped()};
    return store;
}

Store& follower() {
    static Store store{capped()};
    return store;
}

std::vector<ReplicationMutation> pending;

void build_hook(void*, Store& store, const Command& command, std::string_view reply) {
    try {
        for (ReplicationMutation& m : build_replication_mutations(store, command, reply))
            pending.push_back(std::move(m));
    } catch (const std::exception&) {
    }
}

void apply_to_follower(ReplicationBatch batch) {
    Store& f = follower();
    batch.id = f.replication_id();
    f.set_replication_offset(batch.first_offset - 1);
    std::string error;
    const std::uint64_t before = f.replication_offset();
    const bool applied = apply_firehose_batch(f, batch, error);
    if (f.replication_offset() < before || (applied && !error.empty()) || (!applied && error.empty()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string error;
    if ((data[0] & 1) == 0) {
        (void)decode_firehose_hello(input, error);
        if (auto batch = decode_firehose_batch(input, error)) apply_to_follower(std::move(*batch));
        return 0;
    }
    CommandExecutionOptions options{};
    options.write_hook = &build_hook;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at <= line.size();) {
            std::size_t next = line.find('\0', at);
            if (next == std::string_view::npos) next = line.size();
            fields.push_back(line.substr(at, next - at));
            at = next + 1;
        }
        // Writes only: the others (SAVE, BGSAVE, scripts, ...) have no mutations to build and
        // would touch files or fork.
        const CommandParseResult parsed = parse_command(fields);
        std::string out;
        pending.clear();
        if (parsed.ok && command_mutates_store(parsed.command.type)) {
            execute_command_into(leader(), parsed.command, out, options);
        }
        if (!pending.empty()) {
            ReplicationBatch batch{leader().replication_id(), 1, std::move(pending)};
            pending.clear();
            const auto decoded = decode_firehose_batch(encode_firehose_batch(batch), error);
            if (!decoded) __builtin_trap();
            apply_to_follower(*decoded);
        }
        start = end + 1;
    }
    return 0;
}
