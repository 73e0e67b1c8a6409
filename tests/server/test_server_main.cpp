// A test-only entry point: a Store and a Server on the listeners given, for the end-to-end tests
// to run against before the full program exists. Takes a subset of the program's options.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/ring.h"
#include "server/server.h"
#include "store/store.h"

using namespace skelda::core;

// Walks the arguments once, filling a ServerConfig, then builds the Store and the Server and
// returns run()'s result as the exit status. A missing value or an unknown option ends the process
// with status 2 before either object exists.
int main(int argc, char** argv) {
    ServerConfig config;
    // Takes i by reference, so reading a value also moves the parsing loop past it.
    auto need = [&](int& i) -> std::string {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "skelda-core: %s needs a value\n", argv[i]);
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bind")
            config.bind_address = need(i);
        else if (a == "--port")
            config.port = static_cast<std::uint16_t>(std::stoi(need(i)));
        else if (a == "--unixsocket") {
            config.unix_socket_path = need(i);
            // The path goes into the config twice: as the plain setting and as a listener entry.
            // Repeating the option adds a listener each time but keeps only the last path in the
            // setting.
            config.listeners.emplace_back(UdsListenerConfig{config.unix_socket_path});
        } else if (a == "--listen" || a == "--tcp-listen") {
            const std::string v = need(i);
            // Splitting at the last colon keeps an IPv6 host whole: "[::1]:7000" gives "[::1]" and
            // port 7000, and the brackets are then stripped to leave "::1".
            const auto colon = v.rfind(':');
            std::string host = v.substr(0, colon);
            if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
            config.listeners.emplace_back(TcpListenerConfig{
                host, static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1))), false, false});
        } else if (a == "--auth-file")
            config.auth_file = need(i);
        else if (a == "--tls-cert-file") {
            // Created only when absent, so the certificate and key options can come in either
            // order without one wiping the other.
            if (!config.tls) config.tls.emplace();
            config.tls->cert_file = need(i);
        } else if (a == "--tls-key-file") {
            if (!config.tls) config.tls.emplace();
            config.tls->key_file = need(i);
        } else if (a == "--ring") {
            RingConfig r;
            r.path = need(i);
            // Second value of the same option, so the path must be read first. A size that does
            // not parse becomes 0.
            r.size = ring::parse_size(need(i)).value_or(0);
            config.polled_targets.emplace_back(r);
        } else if (a == "--max-output-buffer-mib") {
            // Given in MiB: 8 sets a high mark of 8388608 bytes and a low mark of 2097152.
            config.output_high_water = std::stoull(need(i)) * 1048576;
            config.output_low_water = config.output_high_water / 4;
        } else if (a == "--enable-sbe")
            config.enable_sbe = true;
        else if (a == "--no-auth-ring")
            config.no_auth_ring = true;
        else if (a == "--transaction-buffer-bytes")
            config.transaction_buffer_bytes = std::stoull(need(i));
        else {
            std::fprintf(stderr, "skelda-core: unknown option: %s\n", a.c_str());
            return 2;
        }
    }
    Store store(StoreOptions{});
    Server server(std::move(config), store);
    return server.run();
}
