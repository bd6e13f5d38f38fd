#pragma once
// One table of MQTT broker settings, as a settings file may hold them and as clients send them
// with "setMqttConfig". Each row gives what the service reads from the stored form and what a
// client is answered for the same values.

#include <optional>
#include <ostream>
#include <string>

#include "core/json.hpp"
#include "core/mqtt_settings.hpp"

namespace orva::test {

struct MqttReading {
    bool enabled = true;
    std::string username;
    std::string host;
    std::optional<int> port;  // none: the reading throws
    bool ssl = false;

    static MqttReading of(const StoredMqtt& stored) {
        MqttReading reading{stored.enabled, stored.username, stored.host, std::nullopt, stored.ssl};
        try {
            reading.port = stored.port();
        } catch (const std::invalid_argument&) {
        }
        return reading;
    }
    bool operator==(const MqttReading&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const MqttReading& r) {
        return out << "{enabled " << r.enabled << ", username " << r.username << ", host " << r.host << ", port "
                   << (r.port ? std::to_string(*r.port) : "none") << ", ssl " << r.ssl << "}";
    }
};

struct MqttCase {
    const char* what;
    Json values;                       // members of the section, stored or sent
    MqttReading stored;                // what the service reads from a section holding them
    const char* refusal;               // a client's answer; none: the values are taken
    std::optional<MqttReading> taken;  // what the service reads once a client stored them
};

inline const MqttReading kDefaultReading{true, "", "", kDefaultMqttPort, false};

// clang-format off
inline const MqttCase kMqttCases[] = {
    {"the defaults", Json::object(), kDefaultReading, nullptr, kDefaultReading},
    {"a broker",
     {{"enabled", false}, {"username", "gw"}, {"port", 8883}, {"host", "broker.test"}, {"ssl", true}},
     {false, "gw", "broker.test", 8883, true}, nullptr, MqttReading{false, "gw", "broker.test", 8883, true}},
    {"a port as a text of digits", {{"port", "8883"}}, {true, "", "", std::nullopt, false}, nullptr,
     MqttReading{true, "", "", 8883, false}},
    {"a port out of range", {{"port", 70000}}, {true, "", "", std::nullopt, false},
     "The \"port\" parameter is not valid: it must be an integer from 1 to 65535", std::nullopt},
    {"a port with a fraction", {{"port", 1883.5}}, kDefaultReading,
     "The \"port\" parameter is not valid: it must be an integer from 1 to 65535", std::nullopt},
    {"a host that is a number", {{"host", 5}}, {true, "", "5", kDefaultMqttPort, false},
     "The \"host\" parameter is not valid: it must be a text", std::nullopt},
    {"a user name that is a list", {{"username", {"gw"}}}, {true, "[\"gw\"]", "", kDefaultMqttPort, false},
     "The \"username\" parameter is not valid: it must be a text", std::nullopt},
    {"enabled as a text", {{"enabled", "no"}}, kDefaultReading,
     "The \"enabled\" parameter is not valid: it must be true or false", std::nullopt},
    {"ssl as a number", {{"ssl", 1}}, kDefaultReading,
     "The \"ssl\" parameter is not valid: it must be true or false", std::nullopt},
    {"members left null", {{"enabled", nullptr}, {"host", nullptr}, {"port", nullptr}}, kDefaultReading, nullptr,
     kDefaultReading},
};
// clang-format on

// The built-in section with the row's members in place of the defaults'.
inline Json mqttSectionWith(const Json& values) {
    Json section = mqttDefaults();
    for (auto it = values.begin(); it != values.end(); ++it) section[it.key()] = it.value();
    return section;
}

}  // namespace orva::test
