#pragma once
// The seam through which an owner of channels hands a channel's output to whatever delivers it:
// WebSocket subscribers, or an MQTT topic.

#include <memory>
#include <string>
#include <utility>

namespace orva {

// One message for a channel: text, or bytes sent as a binary message.
struct ChannelMessage {
    std::string data;
    bool binary = false;
    // What keeps room in the answer budget for `data` until the message is written and dropped
    // (a file answer's chunk); none for other messages.
    std::shared_ptr<void> held;

    static ChannelMessage text(std::string value) { return {std::move(value), false, nullptr}; }
    static ChannelMessage bytes(std::string value) { return {std::move(value), true, nullptr}; }
    // A chunk of a file answer (FileAnswer::Chunk), as a binary message.
    template <class Chunk>
    static ChannelMessage fileChunk(std::shared_ptr<Chunk> chunk) {
        ChannelMessage message{std::move(chunk->bytes), true, nullptr};
        message.held = std::move(chunk);
        return message;
    }
};

class sendToChannelInterface {
public:
    virtual ~sendToChannelInterface() = default;

    // Delivers `data` to the channel's receivers. May be called from any thread; returns once the
    // message is handed to every receiver's queue; never throws to the caller.
    virtual void send(const ChannelMessage& data, const std::string& channel = "") = 0;

    // True when the channel has no receiver. A sender that cannot tell counts as never empty.
    virtual bool isEmpty(const std::string& channel) {
        (void)channel;
        return false;
    }
};

}  // namespace orva
