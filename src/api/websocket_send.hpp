#pragma once
// The channel sender of the WebSocket server: channel name to the connections subscribed to it.
// Every operation takes the table's lock, so channel ticks, requests and broadcasts may use it
// from any thread.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/send_to_channel_interface.hpp"
#include "api/websocket_client.hpp"

namespace orva {

class WebsocketSend : public sendToChannelInterface {
public:
    using ChannelClients = std::map<std::string, std::set<WebsocketClientPtr>>;

    // Delivers to a copy of the channel's set taken once; one failing connection costs only its
    // own copy of the message.
    void send(const ChannelMessage& data, const std::string& channel = "") override;
    bool isEmpty(const std::string& channel) override;

    // Adds the client to the channel, making the channel's entry when it has none.
    bool subscribe(const std::string& channel, const WebsocketClientPtr& client);
    // Takes the client out of every channel; emptied entries stay.
    void unsubsribeAll(const WebsocketClientPtr& client);
    bool hasChannel(const std::string& channel) const;
    // Gives the channel an empty entry unless it has one.
    void addChannel(const std::string& channel);
    // Drops the channel's entry with its subscribers; false when it had none.
    bool removeChannel(const std::string& channel);
    // Every subscribed connection once, whatever the number of its channels.
    std::vector<WebsocketClientPtr> allSubscribers() const;
    std::size_t subscriberCount(const std::string& channel) const;
    ChannelClients channelClients() const;

private:
    mutable std::mutex mutex_;
    ChannelClients channelClients_;
};

// The text of a message for a log line: secrets masked, long texts cut, bytes by their length.
std::string describeForLog(const ChannelMessage& message);

}  // namespace orva
