#pragma once
// One pushed Pub/Sub frame as a client receives it from an upstream server: a published message
// or a subscription acknowledgement, decoded from an SBE PushReply.

#include <cstdint>
#include <string>

namespace skelda::core {

struct PubSubMessage {
    static constexpr std::uint8_t kMessage = 0;
    static constexpr std::uint8_t kPMessage = 1;
    // 2 to 5 are acknowledgements: subscribe, psubscribe, unsubscribe, punsubscribe.

    std::uint8_t kind = kMessage;
    std::uint32_t count = 0;  // the subscription count of an acknowledgement, else 0
    std::string pattern;      // the matching pattern of a pmessage, or the acknowledged pattern
    std::string channel;
    std::string payload;

    bool is_message() const { return kind == kMessage || kind == kPMessage; }
};

}  // namespace skelda::core
