#pragma once
// The settings store: "config.json" (sections app and ui) merged over the built-in defaults,
// and the channel maps of "mqttConfig.json" and "websocketConfig.json". Any thread may use it;
// readers get copies, never references into the store.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/logger.hpp"

namespace orva {

// The files' text form: indent 4, non-ASCII as \u escapes, no line break at the end. Values
// nested deeper than kIndentedSettingsLevels are written on one line.
inline constexpr int kIndentedSettingsLevels = 8;
std::string settingsFileText(const Json& value);

// Equality of settings values: objects by members regardless of order, numbers by value.
bool settingsEqual(const Json& a, const Json& b);

class Config {
public:
    struct Files {
        std::filesystem::path config;     // "config.json"
        std::filesystem::path mqtt;       // "mqttConfig.json"
        std::filesystem::path websocket;  // "websocketConfig.json"
    };
    using RestartRequest = std::function<void()>;

    // Loads the three files (writing none). A value whose type differs from its default's is
    // replaced by the default with a warning, so one bad value cannot stop every start.
    Config(Files files, Json defaults, RestartRequest requestRestart, LoggerClass& log);

    // The process-wide store over the data directory.
    static Config& instance();

    // `a` merged with `b`: objects member by member, every other value of `b` replacing a's.
    static Json deep_merge(const Json& a, const Json& b);

    // The app value of `key`, else its built-in default (with a warning), else `def`.
    Json get(const std::string& key, const Json& def = nullptr) const;
    // A copy of the whole settings object.
    Json config_data() const;
    // Applies `change` to a copy of the settings and makes the copy live once "config.json"
    // holds it. Writers are serialised; a change that throws or a failed save leaves the live
    // settings as they were and reaches the caller.
    void updateConfig(const std::function<void(Json&)>& change);

    // The channel maps without their version member.
    Json getMqtt() const;
    Json getWebsocket() const;
    // Each change is written from a copy of the map and is live only once its file holds it: a
    // failed save throws and leaves the map as it was.
    void setMqtt(const Json& data, const std::string& channel = "main");
    void setWebsocket(const Json& data, const std::string& channel = "main");
    // Drops a channel and saves its file; false when there was no such channel.
    bool removeMqttChannel(const std::string& channel);
    bool removeWebsocketChannel(const std::string& channel);

    void save_config();
    void saveMqtt();
    void saveWebsocket();

    // Saves `newConfig` as the settings, makes it live, and requests a restart when the app
    // section changed or is missing. A failed save throws, changes nothing and requests nothing.
    void set_new_config(const Json& newConfig);
    void set_default();
    bool restartNeeded(const Json& newConfig) const;

    // `changed` runs after every change of the settings object has become live, on the thread
    // that made it, for readers that keep a value of it at hand.
    void whenChanged(std::function<void()> changed);

    const Files& files() const { return files_; }
    const Json& defaults() const { return defaults_; }

private:
    Json loadConfig();
    // Writes `next` to "config.json", then makes it live; the caller holds saveMutex_.
    void commitConfig(Json next);
    Json loadChannelFile(const std::filesystem::path& path, bool convertOldForm, bool* unreadable = nullptr);
    void keepUnreadableMqttFile();
    // Applies `change` to a copy of a channel map, writes the copy to `path` and makes it live;
    // false (nothing written) when `change` changed nothing.
    bool commitChannels(Json Config::*member, const std::filesystem::path& path, const char* message,
                        const std::function<bool(Json&)>& change);
    void setChannel(Json Config::*member, const std::filesystem::path& path, const char* message, const Json& data,
                    const std::string& channel, const char* prefix);
    bool removeChannel(Json Config::*member, const std::filesystem::path& path, const char* message,
                       const std::string& channel);
    void saveFile(Json Config::*member, const std::filesystem::path& path, mode_t mode, const char* message);

    Files files_;
    const Json defaults_;
    RestartRequest requestRestart_;
    LoggerClass& log_;
    mutable std::mutex dataMutex_;
    std::mutex saveMutex_;
    std::vector<std::function<void()>> changed_;  // under dataMutex_; run outside it
    Json config_data_;
    Json mqtt_;
    Json websocket_;
    // The MQTT file could not be read at load: moved aside, not overwritten, by the next save.
    bool mqttUnreadable_ = false;
};

// Shorthand for the process-wide settings store.
inline Config& config() { return Config::instance(); }

}  // namespace orva
