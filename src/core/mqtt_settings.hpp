#pragma once
// The MQTT broker settings section ("mqtt" of "app"), with one owner for its facts: the defaults,
// the lenient reading of what is stored (the publisher starts with a hand-edited file too), and
// the strict check of what "setMqttConfig" sends. The broker password and the TLS files never
// enter the section (core/mqtt_files.hpp).
//
// Layout, as the defaults write it: enabled, username, port, host, ssl.

#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace orva {

inline constexpr int kDefaultMqttPort = 1883;

// The built-in section.
Json mqttDefaults();

// The section as the service reads it at start: texts are taken as they are (another value as
// its JSON text), the publisher runs unless `enabled` is false, and TLS is on only when `ssl` is
// true.
struct StoredMqtt {
    bool enabled = true;
    std::string username;
    std::string host;
    bool ssl = false;
    Json portSetting = kDefaultMqttPort;  // as stored; null or absent is the default

    static StoredMqtt read(const Json& section);
    // The port with any fraction dropped; throws std::invalid_argument when it is no port number.
    int port() const;
};

// A "setMqttConfig" parameter that cannot be stored; its text is the answer to the client:
// The "port" parameter is not valid: it must be an integer from 1 to 65535
class MqttSettingError : public std::runtime_error {
public:
    MqttSettingError(const std::string& parameter, const std::string& why);
};

// The section's members among `params` that are supplied (present and not null), checked, in
// the stored form and order: a port sent as a text of digits becomes its integer. Throws
// MqttSettingError for the first that cannot be stored.
Json checkedMqttValues(const Json& params);
// Writes checked values into `section`, keeping its other members; a section that is no object
// starts empty.
void applyMqttValues(Json& section, const Json& values);

}  // namespace orva
