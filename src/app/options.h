#pragma once

// The command line of skelda-core: parsing into the two configuration records
// and start-up's own values, and the rules that need the whole line.
//
// Parsing changes nothing outside the returned records: the two process-wide
// switches (--block-shrink, --arena-hugetlb) are recorded here and applied by
// start-up as soon as parsing is over; the process ends anyway when parsing
// fails, so no caller can tell the difference.

#include "app/options_password_file.h"
#include "server/server_config.h"
#include "store/store_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skelda::core {

enum class KafkaAckMode : std::uint8_t { queued = 0, broker = 1 };

// Values start-up keeps beside the two records while it parses.
struct StartupValues {
    std::string simd_model = "auto";
    std::optional<std::string> numa_target;
    std::optional<std::string> snapshot_path;
    std::optional<std::string> tls_cert_file;
    std::optional<std::string> tls_key_file;
    std::optional<std::string> replica_auth_user;
    std::optional<std::string> replica_password_file;
    std::optional<std::string> replica_tls_ca_file;
    std::optional<std::string> replica_tls_server_name;
    bool replica_tls_requested = false;
    bool pubsub_pattern_given = false;
    std::optional<std::string> kafka_connection;
    std::optional<std::uint64_t> kafka_time_buffer_seconds;
    std::optional<KafkaAckMode> kafka_ack_mode;
    std::uint64_t kafka_pending_bytes = 16777216;
    bool kafka_pending_bytes_given = false;
    // Process-wide switches met on the line (absent: not given).
    std::optional<bool> block_shrink;
    bool arena_hugetlb = false;
};

struct CommandLine {
    ServerConfig config;
    StoreOptions store;
    StartupValues startup;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct ParseResult {
    CommandLine command_line;
    std::optional<int> exit_status;  // set: start-up ends here with it
    std::string error_output;        // what goes to standard error
};

// Parses argv[1..argc) left to right; argv[0] names the program in the usage.
[[nodiscard]] ParseResult parse_command_line(int argc, const char* const* argv);

// The listener rule and the cross-option rules (TLS identity, replica
// credentials and TLS, Kafka, upstream endpoints). Reads the replica password
// file. Returns the exit status when start-up must end; messages go to `err`.
[[nodiscard]] std::optional<int> complete_configuration(CommandLine& command_line, std::string& err);

}  // namespace skelda::core
