/*
 * Keeps the table of channel names and their subscribers behind one mutex, hands messages to those
 * subscribers and renders messages for the log. Sending copies the receivers under the lock and
 * delivers after releasing it, so a slow delivery doesn't hold up a subscription or another
 * sender. The mutex is not recursive, so methods here call each other only while they don't hold
 * it.
 */
#include "api/websocket_send.hpp"

#include "core/logger.hpp"
#include "core/secrets.hpp"

namespace orva {
namespace {
constexpr std::size_t kLoggedTextLimit = 512;
}

// Binary data is not parsed: 2048 bytes of it become "<2048 bytes>".
std::string describeForLog(const ChannelMessage& message) {
    if (message.binary) return "<" + std::to_string(message.data.size()) + " bytes>";
    std::string text;
    try {
        // The ordered parser keeps the keys in the order of the message, and a text that is not
        // JSON throws into the fallback below.
        auto parsed = nlohmann::ordered_json::parse(message.data);
        text = maskSecrets(parsed).dump();
    } catch (const std::exception&) {
        text = message.data;
    }
    if (text.size() > kLoggedTextLimit) {
        // The count is that of the original data, not of the masked text: 600 bytes of plain text
        // give the first 512 and "... (600 bytes)".
        text = text.substr(0, kLoggedTextLimit) + "... (" + std::to_string(message.data.size()) + " bytes)";
    }
    return "\"" + text + "\"";
}

void WebsocketSend::send(const ChannelMessage& data, const std::string& channel) {
    try {
        std::set<WebsocketClientPtr> receivers;
        {
            std::lock_guard lock(mutex_);
            auto it = channelClients_.find(channel);
            // An unknown channel leaves the set empty, so sending to it does nothing.
            if (it != channelClients_.end()) receivers = it->second;
        }
        // One immutable copy serves all receivers and does not depend on the caller's object.
        auto shared = std::make_shared<const ChannelMessage>(data);
        for (const auto& client : receivers) {
            if (!client->deliver(shared)) {
                logger().error("error sending websocket message: " + describeForLog(data),
                               "connection " + client->peer() + " is closed");
            }
        }
    } catch (const std::exception& e) {
        logger().error("Error send to all", e.what());
    }
}

bool WebsocketSend::isEmpty(const std::string& channel) { return subscriberCount(channel) == 0; }

bool WebsocketSend::subscribe(const std::string& channel, const WebsocketClientPtr& client) {
    logger().info("subscribing for channel " + channel);
    std::lock_guard lock(mutex_);
    // The set makes a repeated subscription harmless.
    channelClients_[channel].insert(client);
    return true;
}

void WebsocketSend::unsubsribeAll(const WebsocketClientPtr& client) {
    std::lock_guard lock(mutex_);
    // Emptied entries keep answering true in hasChannel.
    for (auto& [name, clients] : channelClients_) clients.erase(client);
}

bool WebsocketSend::hasChannel(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    return channelClients_.count(channel) != 0;
}

void WebsocketSend::addChannel(const std::string& channel) {
    std::lock_guard lock(mutex_);
    channelClients_.try_emplace(channel);
}

bool WebsocketSend::removeChannel(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return channelClients_.erase(channel) != 0;
}

std::vector<WebsocketClientPtr> WebsocketSend::allSubscribers() const {
    // A set, so a client in two channels is returned once.
    std::set<WebsocketClientPtr> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, clients] : channelClients_) all.insert(clients.begin(), clients.end());
    }
    return {all.begin(), all.end()};
}

std::size_t WebsocketSend::subscriberCount(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    auto it = channelClients_.find(channel);
    return it == channelClients_.end() ? 0 : it->second.size();
}

WebsocketSend::ChannelClients WebsocketSend::channelClients() const {
    std::lock_guard lock(mutex_);
    return channelClients_;
}

}  // namespace orva
