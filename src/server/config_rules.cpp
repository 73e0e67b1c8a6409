/*
 * Fills in and normalises a ServerConfig in place. complete_listeners() settles which addresses
 * are served, and derive_buffer_sizes() settles buffer sizes and output marks. The two touch
 * different fields, so neither depends on the other having run.
 */
#include "server/config_rules.h"

#include <algorithm>
#include <limits>

#include "server/listeners.h"
#include "server/ring/ring.h"

namespace skelda::core {

void complete_listeners(ServerConfig& config) {
    // Defaults apply only when no listener was given, and a Unix socket path then wins over the
    // bind address.
    if (config.listeners.empty()) {
        if (!config.unix_socket_path.empty()) {
            config.listeners.emplace_back(UdsListenerConfig{config.unix_socket_path});
        } else {
            config.listeners.emplace_back(TcpListenerConfig{
                config.bind_address, config.port, !is_loopback_address(config.bind_address), false});
        }
    }
    // Holds each port once, so port 7000 served on two addresses gets a single loopback listener.
    std::vector<std::uint16_t> ports;
    bool any_tcp = false;
    for (auto& l : config.listeners) {
        auto* tcp = std::get_if<TcpListenerConfig>(&l);
        if (tcp == nullptr) continue;
        any_tcp = true;
        // An address beyond loopback gets TLS unless the listener is marked trusted.
        if (!tcp->requires_tls && !tcp->trusted) tcp->requires_tls = !is_loopback_address(tcp->address);
        if (std::find(ports.begin(), ports.end(), tcp->port) == ports.end()) ports.push_back(tcp->port);
    }
    // A configuration with Unix sockets alone still gets a loopback TCP listener, on the default
    // port.
    if (!any_tcp) ports.push_back(config.port);
    for (const std::uint16_t port : ports) {
        const bool present =
            std::any_of(config.listeners.begin(), config.listeners.end(), [&](const auto& l) {
                const auto* tcp = std::get_if<TcpListenerConfig>(&l);
                return tcp != nullptr && tcp->address == "127.0.0.1" && tcp->port == port &&
                       !tcp->requires_tls;
            });
        if (!present) config.listeners.emplace_back(TcpListenerConfig{"127.0.0.1", port, false, false});
    }
}

// The page must not be 0. With a page of 4096, 1 gives 4096, 4096 stays, 4097 gives 8192 and 0
// stays 0.
std::uint64_t round_up_to_page(std::uint64_t value, std::uint64_t page) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Beyond this bound value + page - 1 would wrap around to a small number.
    if (value > max - page + 1) return (max / page) * page;
    return (value + page - 1) / page * page;
}

void derive_buffer_sizes(ServerConfig& config) {
    const std::uint64_t page = ring::page_size();
    // Zero selects the default and has to be replaced before rounding, which would leave it 0.
    if (config.unsolicited_output_bytes == 0) config.unsolicited_output_bytes = page;
    config.unsolicited_output_bytes = round_up_to_page(config.unsolicited_output_bytes, page);
    if (config.replication_buffer_bytes == 0) config.replication_buffer_bytes = 1048576;
    config.replication_buffer_bytes = round_up_to_page(config.replication_buffer_bytes, page);
    if (config.transaction_buffer_bytes == 0) config.transaction_buffer_bytes = page;
    config.transaction_buffer_bytes = round_up_to_page(config.transaction_buffer_bytes, page);
    if (config.output_high_water == 0) {
        config.output_low_water = 0;
        return;
    }
    // A high mark of 1000 with a low mark of 1000 gives a low mark of 250. A high mark of 1 gives
    // 0, which is still below it.
    if (config.output_low_water >= config.output_high_water)
        config.output_low_water = config.output_high_water >> 2;
    if (config.initial_output_bytes > config.output_high_water)
        config.initial_output_bytes = config.output_high_water;
}

}  // namespace skelda::core
