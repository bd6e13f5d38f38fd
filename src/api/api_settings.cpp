/*
 * Serves settings to requests through one replaceable reader held in an atomic shared pointer.
 * Setting a reader also refreshes a cached "echo" flag, so answers check an atomic bool instead of
 * reading the store. Until a reader is set, lookups return the caller's default.
 */
#include "api/api_settings.hpp"

#include <atomic>
#include <memory>

#include "core/config.hpp"

namespace orva {

namespace {
std::atomic<std::shared_ptr<const SettingReader>>& settingReader() {
    static std::atomic<std::shared_ptr<const SettingReader>> reader;
    return reader;
}

// Every answer asks for it: kept as read at the last change of the settings.
std::atomic<bool>& echoOn() {
    static std::atomic<bool> on{true};
    return on;
}
}  // namespace

void setApiSettingReader(SettingReader reader) {
    settingReader().store(std::make_shared<const SettingReader>(std::move(reader)));
    refreshApiSettings();
}

void refreshApiSettings() {
    const nlohmann::ordered_json echo = apiSetting("echo", true);
    // A non-boolean value counts as on unless it is null: the number 0 or the text "false" still
    // turns echo on.
    echoOn().store(echo.is_boolean() ? echo.get<bool>() : !echo.is_null(), std::memory_order_relaxed);
}

bool apiEchoOn() { return echoOn().load(std::memory_order_relaxed); }

nlohmann::ordered_json apiSetting(const std::string& key, const nlohmann::ordered_json& def) {
    // The local copy keeps the reader alive for this call even if another thread replaces it
    // meanwhile.
    const auto reader = settingReader().load();
    if (!reader || !*reader) return def;
    return (*reader)(key, def);
}

void readApiSettingsFromConfig() {
    setApiSettingReader(
        [](const std::string& key, const nlohmann::ordered_json& def) { return config().get(key, def); });
    config().whenChanged(refreshApiSettings);
}

}  // namespace orva
