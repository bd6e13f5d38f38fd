#pragma once
// The "app" settings as the request path reads them: through a reader the service owner sets at
// start-up, with what every answer needs ("echo") kept at hand.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace orva {

// Reads a setting of the "app" section for the request path; set once at start-up by the service
// owner (before any request), read by every request. Until set, every key gives its default.
using SettingReader = std::function<nlohmann::ordered_json(const std::string& key, const nlohmann::ordered_json& def)>;
void setApiSettingReader(SettingReader reader);
nlohmann::ordered_json apiSetting(const std::string& key, const nlohmann::ordered_json& def);
// Reads anew the settings kept for every answer (whether "echo" is on): after the reader is set,
// and whenever the settings change.
void refreshApiSettings();
bool apiEchoOn();
// Points the reader at the service's settings store, and follows its changes.
void readApiSettingsFromConfig();

}  // namespace orva
