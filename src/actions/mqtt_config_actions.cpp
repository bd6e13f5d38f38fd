#include "actions/mqtt_config_actions.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/client_json.hpp"
#include "core/config.hpp"
#include "core/file_writer.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "core/stoppable_sleep.hpp"

namespace orva {
namespace {

// A parameter that cannot be stored: its name and why, before anything is written.
struct InvalidParameter {
    std::string name;
    std::string why;
    std::string text() const { return "The \"" + name + "\" parameter is not valid: " + why; }
};

// What one "setMqttConfig" asks for, checked and decoded.
struct MqttSettingsChange {
    std::optional<std::string> password;
    std::optional<std::string> caCert;  // decoded bytes
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    Json values = Json::object();  // the new members of the "mqtt" settings, in the stored order

    bool changesMoreThanPassword() const { return caCert || certFile || keyFile || !values.empty(); }
};

// Present and not null.
const Json* supplied(const Json& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

std::string textValue(const Json& value, const char* name) {
    if (!value.is_string()) throw InvalidParameter{name, "it must be a text"};
    return value.get<std::string>();
}

bool booleanValue(const Json& value, const char* name) {
    if (!value.is_boolean()) throw InvalidParameter{name, "it must be true or false"};
    return value.get<bool>();
}

// An integer or a text of digits, from 1 to 65535; stored as the integer.
int portValue(const Json& value) {
    const InvalidParameter invalid{"port", "it must be an integer from 1 to 65535"};
    long long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_number_unsigned()) {
        if (value.get<unsigned long long>() > 65535) throw invalid;
        port = static_cast<long long>(value.get<unsigned long long>());
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 5) throw invalid;
        for (char c : text) {
            if (c < '0' || c > '9') throw invalid;
            port = port * 10 + (c - '0');
        }
    } else {
        throw invalid;
    }
    if (port < 1 || port > 65535) throw invalid;
    return static_cast<int>(port);
}

std::string base64Value(const Json& value, const char* name) {
    if (!value.is_string()) throw InvalidParameter{name, "it must be a Base64 text"};
    try {
        const auto bytes = base64Decode(value.get_ref<const std::string&>());
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::invalid_argument& e) {
        throw InvalidParameter{name, e.what()};
    }
}

MqttSettingsChange readChange(const Json& params) {
    MqttSettingsChange change;
    if (const Json* v = supplied(params, "password")) change.password = textValue(*v, "password");
    if (const Json* v = supplied(params, "caCert")) change.caCert = base64Value(*v, "caCert");
    if (const Json* v = supplied(params, "certFile")) change.certFile = base64Value(*v, "certFile");
    if (const Json* v = supplied(params, "keyFile")) change.keyFile = base64Value(*v, "keyFile");
    if (const Json* v = supplied(params, "enabled")) change.values["enabled"] = booleanValue(*v, "enabled");
    if (const Json* v = supplied(params, "username")) change.values["username"] = textValue(*v, "username");
    if (const Json* v = supplied(params, "port")) change.values["port"] = portValue(*v);
    if (const Json* v = supplied(params, "host")) change.values["host"] = textValue(*v, "host");
    if (const Json* v = supplied(params, "ssl")) change.values["ssl"] = booleanValue(*v, "ssl");
    return change;
}

std::string shown(const Json& value) { return dumpClientJson(maskSecrets(value)); }

}  // namespace

getMqttConfigAction::getMqttConfigAction(Config& settings) : settings_(settings) {
    setName("getMqttConfig");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getMqttConfigAction::execute(Request& request, const ActionExtras&) {
    logger().info("getMqttConfigAction execute");
    const Json data = settings_.config_data();
    Json mqtt = nullptr;
    if (auto app = data.find("app"); app != data.end() && app->is_object()) {
        if (auto it = app->find("mqtt"); it != app->end()) mqtt = maskSecrets(*it);
    }
    request.add_to_Response(Json{{"Response", std::move(mqtt)}});
}

setMqttConfigAction::setMqttConfigAction(Config& settings, MqttCredentialFiles files, Restart restart,
                                         std::chrono::milliseconds restartDelay)
    : settings_(settings), files_(std::move(files)), restart_(std::move(restart)), restartDelay_(restartDelay) {
    setName("setMqttConfig");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

setMqttConfigAction::~setMqttConfigAction() {
    std::lock_guard lock(timerMutex_);
    timer_ = {};
}

void setMqttConfigAction::execute(Request& request, const ActionExtras&) {
    logger().info("setMqttConfigAction execute");
    MqttSettingsChange change;
    try {
        change = readChange(paramsOf(request.command()));
    } catch (const InvalidParameter& invalid) {
        request.addError(invalid.text());
        return;
    }
    if (change.password) writeFileAtomically(files_.password, *change.password, kSecretFileMode);
    // A new password alone comes into use at the next start; nothing else changes.
    if (!change.changesMoreThanPassword()) return;

    if (change.caCert) writeFileAtomically(files_.caCert, *change.caCert, kPlainFileMode);
    // The certificate file may hold the private key too.
    if (change.certFile) writeFileAtomically(files_.certFile, *change.certFile, kSecretFileMode);
    if (change.keyFile) writeFileAtomically(files_.keyFile, *change.keyFile, kSecretFileMode);

    logger().info("update mqqt config with " + shown(change.values));
    settings_.updateConfig([&](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& mqtt = app["mqtt"];
        if (!mqtt.is_object()) mqtt = Json::object();
        for (auto it = change.values.begin(); it != change.values.end(); ++it) mqtt[it.key()] = it.value();
    });
    logger().info("after mqqt update " + shown(settings_.config_data()));
    scheduleRestart();
}

void setMqttConfigAction::scheduleRestart() {
    std::lock_guard lock(timerMutex_);
    if (restartPending_) return;
    restartPending_ = true;
    timer_ = std::jthread([this](std::stop_token stop) {
        // Later than the reply, which the dispatcher is still sending.
        if (!sleepUnlessStopped(restartDelay_, stop)) return;
        restartPending_ = false;
        if (restart_) restart_();
    });
}

}  // namespace orva
