#pragma once
// One WebSocket connection as the channel and broadcast code sees it, free of the socket library.

#include <memory>
#include <string>

#include "api/send_to_channel_interface.hpp"

namespace orva {

class WebsocketClient {
public:
    virtual ~WebsocketClient() = default;

    // Queues `message` for the connection; safe from any thread. False when the connection is
    // gone. A connection whose queue is full is dropped (closed) and also answers false.
    virtual bool deliver(std::shared_ptr<const ChannelMessage> message) = 0;
    // Closes the connection with a close code and reason; safe from any thread.
    virtual void close(unsigned short code, const std::string& reason) = 0;
    // The peer address and port, for log lines.
    virtual std::string peer() const = 0;
};

using WebsocketClientPtr = std::shared_ptr<WebsocketClient>;

}  // namespace orva
