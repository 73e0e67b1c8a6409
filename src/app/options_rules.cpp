// The rules that need the whole command line, checked once parsing is over.

#include "app/options.h"
#include "app/options_parser.h"
#include "server/config_rules.h"
#include "server/listeners.h"

#include <algorithm>
#include <variant>

namespace skelda::core {

namespace {

using detail::kOptionsPrefix;

// Succeeds just when no Kafka option that needs a connection was given and --kafka is absent too.
// The order of the tests picks the message: missing companions are named first, and the build
// requirement is reported once the combination itself is in order.
bool check_kafka(const StartupValues& s, std::string& err) {
    auto fail = [&](std::string_view line) {
        err.append(kOptionsPrefix).append(line).append("\n");
        return false;
    };
    constexpr std::string_view kBuild = "--kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON";
    const bool connection = s.kafka_connection.has_value();
    // Tests presence, not value, so --kafka-time-buffer 0 is held to the same rules.
    if (s.kafka_time_buffer_seconds) {
        if (!connection) return fail("--kafka-time-buffer requires --kafka");
        if (!s.snapshot_path) {
            return fail(
                "--kafka-time-buffer requires --load; without a snapshot Kafka starts at the "
                "earliest retained record");
        }
        return fail(kBuild);
    }
    // The pending byte count has a default, so its separate flag is what tells that the option was
    // given.
    if (!connection && (s.kafka_ack_mode || s.kafka_pending_bytes_given)) {
        return fail("--kafka-ack-mode and --kafka-pending-bytes require --kafka");
    }
    if (connection) return fail(kBuild);
    return true;
}

// Keeps the server from using one of its own endpoints as its Pub/Sub or replica upstream. The
// helpers below compare paths and hosts as spelled; nothing is resolved. The first conflict found
// is the one reported.
bool check_upstream_endpoints(const CommandLine& cl, std::string& err) {
    auto fail = [&](std::string_view line) {
        err.append(kOptionsPrefix).append(line).append("\n");
        return false;
    };
    const ServerConfig& c = cl.config;
    // Polled targets are a variant, so entries of another kind give a null pointer here and never
    // match.
    auto is_own_ring = [&](const std::string& path) {
        return std::any_of(c.polled_targets.begin(), c.polled_targets.end(),
                           [&](const PolledTargetConfig& t) {
                               const auto* ring = std::get_if<RingConfig>(&t);
                               return ring != nullptr && ring->path == path;
                           });
    };
    auto is_own_uds = [&](const std::string& path) {
        return std::any_of(c.listeners.begin(), c.listeners.end(), [&](const ListenerConfig& l) {
            const auto* uds = std::get_if<UdsListenerConfig>(&l);
            return uds != nullptr && uds->path == path;
        });
    };
    // Both host and port must agree; the same host on another port is a different endpoint.
    auto is_own_tcp = [&](const std::string& host, std::uint16_t port) {
        return std::any_of(c.listeners.begin(), c.listeners.end(), [&](const ListenerConfig& l) {
            const auto* tcp = std::get_if<TcpListenerConfig>(&l);
            return tcp != nullptr && tcp->address == host && tcp->port == port;
        });
    };
    const auto* pubsub = c.pubsub_listener ? &*c.pubsub_listener : nullptr;
    const auto* replica = c.replica_source ? &*c.replica_source : nullptr;

    // Checked here rather than in the option table because the transport may follow the pattern on
    // the command line.
    if (cl.startup.pubsub_pattern_given && pubsub == nullptr) {
        return fail("--pubsub-listener-pattern requires a --pubsub-listener-* transport");
    }
    // The ring checks for both upstreams come before the Pub/Sub socket checks, so with a replica
    // conflict and a Pub/Sub UDS conflict together the replica one is reported.
    if (pubsub != nullptr) {
        if (const auto* ring = std::get_if<PubSubListenerRingConfig>(pubsub);
            ring && is_own_ring(ring->path)) {
            return fail("Pub/Sub listener ring must not be one of this server's --ring paths");
        }
    }
    if (replica != nullptr) {
        if (const auto* ring = std::get_if<ReplicaRingConfig>(replica); ring && is_own_ring(ring->path)) {
            return fail("replica ring must not be one of this server's --ring paths");
        }
        if (const auto* uds = std::get_if<ReplicaUdsConfig>(replica); uds && is_own_uds(uds->path)) {
            return fail("replica UDS must not be one of this server's --uds-listen paths");
        }
    }
    if (pubsub != nullptr) {
        if (const auto* uds = std::get_if<PubSubListenerUdsConfig>(pubsub); uds && is_own_uds(uds->path)) {
            return fail(
                "Pub/Sub listener UDS path must not be one of this server's --uds-listen/--unixsocket paths");
        }
        if (const auto* tcp = std::get_if<PubSubListenerTcpConfig>(pubsub);
            tcp && is_own_tcp(tcp->host, tcp->port)) {
            return fail("Pub/Sub listener TCP endpoint must not be one of this server's --listen endpoints");
        }
    }
    return true;
}

}  // namespace

// Meant for a command line that parsed without an exit status. It fills the configuration as it
// goes, so after a failure the record may be partly completed and should not be used to start the
// server.
std::optional<int> complete_configuration(CommandLine& cl, std::string& err) {
    auto fail = [&](std::string_view line) -> std::optional<int> {
        err.append(kOptionsPrefix).append(line).append("\n");
        return kExitUsage;
    };
    ServerConfig& c = cl.config;
    StartupValues& s = cl.startup;

    // Comes before the code that reads c.listeners, here in the TLS loop and later in
    // check_upstream_endpoints.
    complete_listeners(c);

    // The inequality is true when exactly one of the two is given. After it, testing the
    // certificate alone is enough to dereference both.
    if (s.tls_cert_file.has_value() != s.tls_key_file.has_value()) {
        return fail("TLS requires both --tls-cert-file and --tls-key-file");
    }
    if (s.tls_cert_file) c.tls = TlsConfig{*s.tls_cert_file, *s.tls_key_file};
    // Runs after c.tls is filled, since the test is whether an identity exists by now.
    for (const auto& listener : c.listeners) {
        const auto* tcp = std::get_if<TcpListenerConfig>(&listener);
        if (tcp != nullptr && tcp->requires_tls && !c.tls) {
            return fail("non-loopback endpoints require --tls-cert-file and --tls-key-file");
        }
    }

    if (s.replica_auth_user.has_value() != s.replica_password_file.has_value()) {
        return fail(
            "replica authentication requires both --replica-auth-user and --replica-auth-password-file");
    }
    if (s.replica_auth_user) {
        // Tested before the password file is opened, so a line without a replica source never
        // brings the secret into memory.
        if (!c.replica_source) return fail("replica authentication requires a --replica-* source");
        std::string error;
        auto password = read_password_file(*s.replica_password_file, error);
        if (!password) return fail(error + ": " + *s.replica_password_file);
        // The password is moved, handing over its buffer instead of leaving a second copy of the
        // secret.
        c.replica_auth = ReplicaAuthConfig{*s.replica_auth_user, std::move(*password)};
    }

    // Points into c.replica_source, so setting tls below changes the configuration itself. The
    // pointer is null when there is no source or it is a ring or Unix socket.
    auto* tcp_source = c.replica_source ? std::get_if<ReplicaTcpConfig>(&*c.replica_source) : nullptr;
    if (s.replica_tls_requested && tcp_source == nullptr) {
        return fail("replica TLS options require --replica-tcp");
    }
    // A host that is not loopback gets TLS even when no TLS option was given; a loopback host gets
    // it just on request. A CA file or server name that was not given is stored as an empty
    // string.
    if (tcp_source != nullptr && (s.replica_tls_requested || !is_loopback_address(tcp_source->host))) {
        tcp_source->tls =
            ReplicaTlsConfig{s.replica_tls_ca_file.value_or(""), s.replica_tls_server_name.value_or("")};
    }

    // check_kafka and check_upstream_endpoints write their own messages, so the exit status alone
    // is returned here.
    if (!check_kafka(s, err)) return kExitUsage;
    if (!check_upstream_endpoints(cl, err)) return kExitUsage;
    return std::nullopt;
}

}  // namespace skelda::core
