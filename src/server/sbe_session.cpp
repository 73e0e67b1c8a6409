// The per-session entry of the binary protocol: one frame cut off the session's input,
// bracketed as one replication request; the Pub/Sub templates act on the session's own
// subscription state, every other template goes to sbe_dispatch_one.

#include "server/sbe_session.h"

#include <memory>

#include "foundation/decimal_integer.h"
#include "pubsub/pubsub.h"
#include "replication/leader/replication_runtime.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "server/endpoint_session.h"
#include "store/store.h"

namespace skelda::core {

using skelda_sbe::MessageDecoder;

namespace {

// Needs at least four bytes of input. The length does not count its own four-byte prefix.
std::uint32_t frame_length(std::string_view input) {
    return skelda_sbe::load_le<std::uint32_t>(input.data());
}

// ---- the Pub/Sub templates, on the session's own state ----

// Template ids of the Pub/Sub requests and the operation byte of the PubSub request.
enum PubSubTemplate : std::uint16_t {
    kSubscribeTemplate = 96,
    kUnsubscribeTemplate = 97,
    kPSubscribeTemplate = 98,
    kPUnsubscribeTemplate = 99,
    kPublishTemplate = 100,
    kPubSubTemplate = 101,
};
enum class PubSubOperation : std::uint8_t {
    kChannels = 0,
    kNumSub,
    kNumPat,
    kEdgeRegistration,
    kWeightUpdate
};

// Appends to what args already holds, so a subcommand word pushed earlier stays in front of the
// names.
void decode_names(MessageDecoder& m, std::vector<std::string_view>& args) {
    auto g = m.group();
    args.reserve(args.size() + g.count());
    while (g.next()) args.push_back(m.var_data());
}

// Digits only, not zero, at most `max`.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    const std::optional<std::uint64_t> parsed = parse_u64(text);
    if (!parsed || *parsed == 0 || *parsed > max) return false;
    value = *parsed;
    return true;
}

// Registers the session as an edge, once and only while it has no subscriptions. An edge_id of 0
// means not registered, which is why a zero id is refused.
void edge_registration(detail::PubSubSession& push, std::span<const std::string_view> args,
                       std::string& out) {
    if (args.size() != 2 || args[0].empty() || (args[1] != "aggregate" && args[1] != "publisher")) {
        return sbe::append_sbe_error_reply(out, sbe_text::kEdgeRegistrationShape);
    }
    std::uint64_t id = 0;
    if (!parse_decimal(args[0], UINT64_MAX, id) || push.channel_count + push.pattern_count != 0 ||
        push.edge_id != 0) {
        return sbe::append_sbe_error_reply(out, sbe_text::kEdgeRegistration);
    }
    // Session state changes only from here on, after every check has passed, so a refused
    // registration leaves it as it was.
    push.edge_id = id;
    if (args[1] == "aggregate") {
        push.aggregate = true;
        // Only an aggregate edge gets a weight table; weight_update turns other sessions away
        // before it reaches the registry.
        push.subscription_weights = std::make_unique<detail::SubscriptionWeights>();
    } else {
        push.aggregate = false;
    }
    sbe::append_sbe_status_reply(out, "OK");
}

void weight_update(detail::PubSubRegistry& registry, detail::PubSubSession& push,
                   std::span<const std::string_view> args, std::string& out) {
    if (args.size() != 3 || (args[0] != "channel" && args[0] != "pattern") || !push.aggregate) {
        return sbe::append_sbe_error_reply(out, sbe_text::kWeightUpdateShape);
    }
    std::uint64_t weight = 0;
    // The range check runs first, so the cast below loses nothing: 4294967296 is refused here
    // instead of reaching the registry as 0.
    if (!parse_decimal(args[2], UINT32_MAX, weight) ||
        !registry.set_bluefield_subscription_weight(push, args[1], args[0] == "pattern",
                                                    static_cast<std::uint32_t>(weight))) {
        return sbe::append_sbe_error_reply(out, sbe_text::kWeightNeedsSubscription);
    }
    sbe::append_sbe_status_reply(out, "OK");
}

// Rewrites a binary request as the command and argument words of its text form, so that one
// registry entry point serves it. The two edge operations have no such form and are answered here.
void pubsub_template(EndpointSession& session, detail::PubSubRegistry& registry, MessageDecoder& m) {
    std::vector<std::string_view>& args = session.arguments;
    args.clear();
    Command command;
    switch (m.template_id()) {
        case kSubscribeTemplate: command.type = CommandType::kSubscribe, command.name = "SUBSCRIBE"; break;
        case kUnsubscribeTemplate:
            command.type = CommandType::kUnsubscribe, command.name = "UNSUBSCRIBE";
            break;
        case kPSubscribeTemplate: command.type = CommandType::kPsubscribe, command.name = "PSUBSCRIBE"; break;
        case kPUnsubscribeTemplate:
            command.type = CommandType::kPunsubscribe, command.name = "PUNSUBSCRIBE";
            break;
        case kPublishTemplate: command.type = CommandType::kPublish, command.name = "PUBLISH"; break;
        // The caller passes only ids 96 to 101, so this branch is the PubSub request.
        default: command.type = CommandType::kPubsub, command.name = "PUBSUB"; break;
    }
    if (m.template_id() == kPublishTemplate) {
        args.push_back(m.var_data());
        args.push_back(m.var_data());
    } else if (m.template_id() == kPubSubTemplate) {
        const auto operation = static_cast<PubSubOperation>(m.u8(0));
        switch (operation) {
            case PubSubOperation::kChannels: args.push_back("CHANNELS"); break;
            case PubSubOperation::kNumSub: args.push_back("NUMSUB"); break;
            case PubSubOperation::kNumPat: args.push_back("NUMPAT"); break;
            // No word is pushed for these two: their handlers expect the first decoded name at
            // args[0].
            case PubSubOperation::kEdgeRegistration:
            case PubSubOperation::kWeightUpdate: break;
            default: args.push_back("UNKNOWN"); break;
        }
        decode_names(m, args);
        if (operation == PubSubOperation::kEdgeRegistration)
            return edge_registration(session.push, args, session.output);
        if (operation == PubSubOperation::kWeightUpdate)
            return weight_update(registry, session.push, args, session.output);
    } else {
        decode_names(m, args);
    }
    // Assigned once the list is complete, since a later push_back could move the vector's storage.
    command.args = args;
    registry.execute(session.push, command, session.output);
}

}  // namespace

// ---- the per-session entry ---------------------------------------------------------------

std::size_t dispatch_sbe_command(EndpointSession& session, Store& store, detail::PubSubRegistry& registry,
                                 ReplicationRuntime& replication, std::string_view input,
                                 const CommandExecutionOptions& options) {
    if (input.size() < 4) return 0;
    const std::uint32_t length = frame_length(input);
    if (length < skelda_sbe::kHeaderBytes || length > kMaxSbeFrameLength) {
        // The stream cannot be resynchronised past a frame without a header, and a length
        // beyond the session's limit would only be buffered: answer once, then close.
        if (length > kMaxSbeFrameLength || input.size() - 4 >= length) {
            sbe::reply_error(session.output, sbe_text::kErr, sbe_text::kBadFrameLength);
            if (options.close_requested != nullptr) *options.close_requested = true;
            return input.size();
        }
        return 0;
    }
    // Nothing has been touched yet, so the caller can retry with the same bytes once more have
    // arrived.
    if (input.size() - 4 < length) return 0;

    // Opened only for a whole frame and closed below after either branch; both catch their
    // exceptions, so a failed command still reaches the close.
    ReplicatedRequest request(replication, store);
    // Offset 6 is the four-byte prefix plus the two header bytes before the template id. The
    // length check above guarantees that they are present.
    const std::uint16_t template_id = skelda_sbe::load_le<std::uint16_t>(input.data() + 6);
    if (template_id >= kSubscribeTemplate && template_id <= kPubSubTemplate) {
        const std::size_t before = session.output.size();
        try {
            MessageDecoder m(input.data() + 4, length);
            pubsub_template(session, registry, m);
        } catch (const std::exception& e) {
            // The error is written only if the request produced no output before it threw;
            // otherwise the client would get a second reply to one request.
            if (session.output.size() == before) sbe::reply_error(session.output, sbe_text::kErr, e.what());
        }
        // The arguments are views into this frame and must not outlive it, as the caller may drop
        // the consumed bytes after the return.
        session.arguments.clear();
    } else {
        try {
            // Unlike the decoder above, this call gets the input from its length prefix on,
            // including any frames behind the first.
            sbe_dispatch_one(store, input, session.output, options);
        } catch (const std::exception&) {
            // sbe_dispatch_one answers its own failures; nothing else can escape here.
        }
    }
    request.close();
    // The prefix counts as consumed: a length of 20 advances the input by 24 bytes.
    return std::size_t{length} + 4;
}

}  // namespace skelda::core
