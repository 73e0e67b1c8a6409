/*
 * Opens one client to the upstream, sends it a single pattern subscription, and then hands the
 * messages it pushes to the local registry. The constructor picks the transport from the config
 * variant, fills one of the two client pointers in Impl and subscribes through it. Each later
 * rebroadcast_one call polls whichever pointer is set. The request and poll steps are templates,
 * so both client types run the same code.
 */
#include "pubsub/pubsub_listener.h"

#include <stdexcept>

#include "pubsub/pubsub.h"
#include "sbe/client/sbe_client.h"

namespace skelda::core::detail {

namespace {

constexpr std::uint64_t kConnectSeconds = 5;
constexpr std::size_t kClientCapacity = 16384;
constexpr std::uint64_t kAcknowledgementMs = 5000;
constexpr std::uint16_t kPSubscribeTemplate = 98;

}  // namespace

struct PubSubListenerRuntime::Impl {
    std::unique_ptr<RingSbeClient> ring_client;
    std::unique_ptr<SocketSbeClient> socket_client;
    std::string description;

    void subscribe(std::string_view pattern);

    template <typename Client>
    static void subscribe_with(Client& client, std::string_view pattern) {
        // Leaves 512 bytes beyond the pattern for the rest of the request: a 20000-byte pattern
        // needs 20512. The resize has to come before the writer, which works on this buffer and
        // could be left pointing at moved storage.
        if (client.request_buffer.size() < pattern.size() + 512)
            client.request_buffer.resize(pattern.size() + 512, 0);
        sbe::SbeMessageWriter request(client.request_buffer, kPSubscribeTemplate, 0);
        request.group(1, 0);
        request.entry();
        request.var_data(pattern);
        // One group entry was written, so one acknowledgement is expected; another count ends
        // construction with an exception.
        const auto acks = client.finish_pubsub(request.body_length(), 1, kAcknowledgementMs);
        if (acks.size() != 1) throw std::runtime_error(listener_text::kNoAcknowledgement);
    }

    template <typename Client>
    static bool rebroadcast_with(Client& client, PubSubRegistry& registry) {
        // A frame that is not a message is still consumed and gives true, so a caller draining
        // until false carries on past it.
        const auto message = client.poll_pubsub();
        if (!message) return false;
        // The upstream's pattern stays upstream: local pattern subscribers match their own.
        if (message->is_message()) (void)registry.publish(message->channel, message->payload, 0);
        return true;
    }
};

void PubSubListenerRuntime::Impl::subscribe(std::string_view pattern) {
    if (ring_client) {
        subscribe_with(*ring_client, pattern);
    } else if (socket_client) {
        subscribe_with(*socket_client, pattern);
    }
}

PubSubListenerRuntime::PubSubListenerRuntime(const PubSubListenerConfig& source, std::string_view pattern)
    : impl_(std::make_unique<Impl>()) {
    // Appends the client's own error when there is one; an empty error leaves the text without a
    // dangling colon.
    auto with_reason = [](std::string text, const std::string& error) {
        if (!error.empty()) text += ": " + error;
        return text;
    };
    if (const auto* ring = std::get_if<PubSubListenerRingConfig>(&source)) {
        std::string error;
        auto client = RingSbeClient::open(ring->path, kConnectSeconds, kClientCapacity, &error);
        if (!client) throw std::runtime_error(with_reason("could not connect to ring " + ring->path, error));
        impl_->ring_client = std::make_unique<RingSbeClient>(std::move(*client));
        impl_->description = "ring " + ring->path;
    } else if (const auto* uds = std::get_if<PubSubListenerUdsConfig>(&source)) {
        std::string error;
        auto client = SocketSbeClient::open({SbeSocketEndpoint::unix_socket, uds->path, 0}, kConnectSeconds,
                                            kClientCapacity, &error);
        if (!client)
            throw std::runtime_error(with_reason("could not connect to Unix socket " + uds->path, error));
        impl_->socket_client = std::make_unique<SocketSbeClient>(std::move(*client));
        impl_->description = "Unix socket " + uds->path;
    } else if (const auto* tcp = std::get_if<PubSubListenerTcpConfig>(&source)) {
        std::string error;
        const std::string where = tcp->host + ":" + std::to_string(tcp->port);
        auto client = SocketSbeClient::open({SbeSocketEndpoint::tcp, tcp->host, tcp->port}, kConnectSeconds,
                                            kClientCapacity, &error);
        if (!client) throw std::runtime_error(with_reason("could not connect over TCP to " + where, error));
        impl_->socket_client = std::make_unique<SocketSbeClient>(std::move(*client));
        impl_->description = "TCP " + where;
    } else {
        // The RDMA alternative ends up here, having no client to open.
        throw std::runtime_error(listener_text::kRdmaUnavailable);
    }
    // If this throws, impl_ is already a complete member and is destroyed together with its
    // client, so a refused subscription leaves no connection behind.
    impl_->subscribe(pattern);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
PubSubListenerRuntime::~PubSubListenerRuntime() = default;

bool PubSubListenerRuntime::rebroadcast_one(PubSubRegistry& registry) {
    if (impl_->ring_client) return Impl::rebroadcast_with(*impl_->ring_client, registry);
    if (impl_->socket_client) return Impl::rebroadcast_with(*impl_->socket_client, registry);
    return false;
}

const std::string& PubSubListenerRuntime::description() const { return impl_->description; }

}  // namespace skelda::core::detail
