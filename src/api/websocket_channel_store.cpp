/*
 * Passes each operation straight to the Config it refers to, which must outlive this object;
 * nothing is cached here.
 */
#include "api/websocket_channel_store.hpp"

#include "core/config.hpp"

namespace orva {

Json ConfigWebsocketStore::getWebsocket() const { return config_.getWebsocket(); }

bool ConfigWebsocketStore::contains(const std::string& name) const {
    // Tested by name, since the copy getWebsocket() returns leaves that key out.
    return name == kWebsocketConfigVersionKey || config_.getWebsocket().contains(name);
}

void ConfigWebsocketStore::setWebsocket(const Json& data, const std::string& channel) {
    config_.setWebsocket(data, channel);
}

bool ConfigWebsocketStore::erase(const std::string& name) { return config_.removeWebsocketChannel(name); }

void ConfigWebsocketStore::saveWebsocket() { config_.saveWebsocket(); }

}  // namespace orva
