#pragma once
// Where and how the service reaches its MQTT broker: the settings' "mqtt" object and the
// credential files of the data directory, read once when the publisher is made.

#include <string>

#include "core/json.hpp"
#include "core/mqtt_files.hpp"
#include "core/mqtt_settings.hpp"
#include "remote/mosquitto_client.hpp"

namespace orva {

struct MqttBrokerSettings {
    std::string host;
    int port = kDefaultMqttPort;
    std::string username;
    std::string password;  // never logged
    bool ssl = false;
    MosquittoTls tls;  // used when ssl is on

    // "host:port" for log lines.
    std::string endpoint() const { return host + ":" + std::to_string(port); }
};

// `mqtt` is the settings' "mqtt" object, read as StoredMqtt reads it. The password is the whole
// content of the password file (empty when the file cannot be read); the TLS files are those that
// exist. Throws std::invalid_argument when "port" is not a port number.
MqttBrokerSettings readMqttBrokerSettings(const Json& mqtt, const MqttCredentialFiles& files);

}  // namespace orva
