#pragma once
// The stored channel configurations of the WebSocket server ("websocketConfig.json"): channel
// name to configuration object, beside the entry "version", which belongs to the file.

#include <string>

#include "core/json.hpp"

namespace orva {

class Config;

inline constexpr const char* kWebsocketConfigVersionKey = "version";

class WebsocketChannelStore {
public:
    virtual ~WebsocketChannelStore() = default;

    // The stored channels in stored order, without "version" (a copy).
    virtual Json getWebsocket() const = 0;
    // Whether `name` is a key of the stored table ("version" included).
    virtual bool contains(const std::string& name) const = 0;
    // Stores `data` under `channel` (a channel configured anew keeps its place) and saves.
    virtual void setWebsocket(const Json& data, const std::string& channel) = 0;
    // Removes a stored channel and saves; false when it was not stored.
    virtual bool erase(const std::string& name) = 0;
    // Writes the whole table, "version" included, replacing the file atomically.
    virtual void saveWebsocket() = 0;
};

// The table as the settings store keeps it.
class ConfigWebsocketStore : public WebsocketChannelStore {
public:
    explicit ConfigWebsocketStore(Config& config) : config_(config) {}

    Json getWebsocket() const override;
    bool contains(const std::string& name) const override;
    void setWebsocket(const Json& data, const std::string& channel) override;
    bool erase(const std::string& name) override;
    void saveWebsocket() override;

private:
    Config& config_;
};

}  // namespace orva
