/*
 * Checks broker settings from a request and reads the stored ones. The two ways differ in
 * strictness: checkedMqttValues() throws on the first wrong value, and applyMqttValues() then
 * merges its result into the section, whereas StoredMqtt::read() replaces unusable switches by
 * defaults and leaves the port to be judged when port() is called.
 */
#include "core/mqtt_settings.hpp"

#include <cmath>

namespace orva {
namespace {

// Treats null like a missing member. The pointer leads into `params`, so it must not outlive it.
const Json* supplied(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(name);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

// A stored value that is no text is given as its JSON text, so a number 10 reads as "10".
std::string storedText(const Json& section, const char* key) {
    const Json* value = supplied(section, key);
    if (!value) return "";
    return value->is_string() ? value->get<std::string>() : value->dump();
}

Json checkedText(const Json& value, const char* name) {
    if (!value.is_string()) throw MqttSettingError(name, "it must be a text");
    return value;
}

Json checkedSwitch(const Json& value, const char* name) {
    if (!value.is_boolean()) throw MqttSettingError(name, "it must be true or false");
    return value;
}

// An integer or a text of digits, from 1 to 65535.
Json checkedPort(const Json& value) {
    const MqttSettingError invalid("port", "it must be an integer from 1 to 65535");
    long long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_number_unsigned()) {
        if (value.get<unsigned long long>() > 65535) throw invalid;
        port = static_cast<long long>(value.get<unsigned long long>());
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Five digits at most keep the sum below far from overflow; "65536" gets through here and
        // fails the range test.
        if (text.empty() || text.size() > 5) throw invalid;
        for (char c : text) {
            if (c < '0' || c > '9') throw invalid;
            port = port * 10 + (c - '0');
        }
    } else {
        throw invalid;
    }
    if (port < 1 || port > 65535) throw invalid;
    // Stored as a number even when given as text, so "1883" becomes 1883; StoredMqtt::port()
    // accepts numbers only.
    return static_cast<int>(port);
}

}  // namespace

Json mqttDefaults() {
    return {{"enabled", true}, {"username", ""}, {"port", kDefaultMqttPort}, {"host", ""}, {"ssl", false}};
}

StoredMqtt StoredMqtt::read(const Json& section) {
    StoredMqtt stored;
    const Json* enabled = supplied(section, "enabled");
    // Only a stored false switches this off, while ssl below needs a stored true.
    stored.enabled = !enabled || !enabled->is_boolean() || enabled->get<bool>();
    stored.username = storedText(section, "username");
    stored.host = storedText(section, "host");
    const Json* ssl = supplied(section, "ssl");
    stored.ssl = ssl && ssl->is_boolean() && ssl->get<bool>();
    if (const Json* port = supplied(section, "port")) stored.portSetting = *port;
    return stored;
}

int StoredMqtt::port() const {
    double value = -1;
    // A fraction is cut off before the range test: 1883.7 gives 1883, but 0.5 gives 0 and throws.
    // A port that is no number keeps the -1 and throws too.
    if (portSetting.is_number()) value = std::trunc(portSetting.get<double>());
    if (value < 1 || value > 65535)
        throw std::invalid_argument("the MQTT port " + portSetting.dump() + " is not a port number");
    return static_cast<int>(value);
}

MqttSettingError::MqttSettingError(const std::string& parameter, const std::string& why)
    : std::runtime_error("The \"" + parameter + "\" parameter is not valid: " + why) {}

// The result holds just the supplied settings; other names in `params` are ignored.
Json checkedMqttValues(const Json& params) {
    Json values = Json::object();
    if (const Json* v = supplied(params, "enabled")) values["enabled"] = checkedSwitch(*v, "enabled");
    if (const Json* v = supplied(params, "username")) values["username"] = checkedText(*v, "username");
    if (const Json* v = supplied(params, "port")) values["port"] = checkedPort(*v);
    if (const Json* v = supplied(params, "host")) values["host"] = checkedText(*v, "host");
    if (const Json* v = supplied(params, "ssl")) values["ssl"] = checkedSwitch(*v, "ssl");
    return values;
}

// Members that `values` does not name keep their content, and a section that is no object is
// replaced.
void applyMqttValues(Json& section, const Json& values) {
    if (!section.is_object()) section = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it) section[it.key()] = it.value();
}

}  // namespace orva
