/*
 * Answers the stored broker settings with their secrets masked, and takes new ones in two stages.
 * readChange() first checks and decodes the whole request into a MqttSettingsChange and touches
 * nothing, so a refused parameter leaves files and settings as they were. execute() then writes
 * the credential files, merges the values into the settings and arms a restart on a timer thread
 * that the action owns.
 */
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
#include "core/mqtt_settings.hpp"
#include "core/secrets.hpp"
#include "core/stoppable_sleep.hpp"

namespace orva {
namespace {

// What one "setMqttConfig" asks for, checked and decoded.
struct MqttSettingsChange {
    std::optional<std::string> password;
    std::optional<std::string> caCert;  // decoded bytes
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    Json values = Json::object();  // the new members of the "mqtt" settings, in the stored order

    // Tells execute() whether to go on to the settings and the restart: "password" alone gives
    // false, "password" with "caCert" gives true. The test is on the optional being set, so a file
    // decoded to no bytes counts as a change.
    bool changesMoreThanPassword() const { return caCert || certFile || keyFile || !values.empty(); }
};

// Present and not null.
const Json* supplied(const Json& params, const char* name) {
    // The pointer leads into params and is valid only while that object lives unchanged.
    auto it = params.find(name);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

// Decoding faults are rethrown as MqttSettingError with the parameter's name, because that is the
// one type execute() catches and answers to the client.
std::string base64Value(const Json& value, const char* name) {
    if (!value.is_string()) throw MqttSettingError(name, "it must be a Base64 text");
    try {
        const auto bytes = base64Decode(value.get_ref<const std::string&>());
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::invalid_argument& e) {
        throw MqttSettingError(name, e.what());
    }
}

// The first bad parameter throws, so the order here decides which fault the client reads.
MqttSettingsChange readChange(const Json& params) {
    MqttSettingsChange change;
    if (const Json* v = supplied(params, "password")) {
        if (!v->is_string()) throw MqttSettingError("password", "it must be a text");
        change.password = v->get<std::string>();
    }
    if (const Json* v = supplied(params, "caCert")) change.caCert = base64Value(*v, "caCert");
    if (const Json* v = supplied(params, "certFile")) change.certFile = base64Value(*v, "certFile");
    if (const Json* v = supplied(params, "keyFile")) change.keyFile = base64Value(*v, "keyFile");
    change.values = checkedMqttValues(params);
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
    // Stays null when the settings hold no "app" object or no "mqtt" in it, so the client then
    // gets a null "Response" and not an error.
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
    // Assigning an empty jthread asks the old one to stop and joins it, so the lambda's this stays
    // valid until it ends. The timer's lambda does not take this mutex itself, so the join can
    // wait under the lock.
    std::lock_guard lock(timerMutex_);
    timer_ = {};
}

void setMqttConfigAction::execute(Request& request, const ActionExtras&) {
    logger().info("setMqttConfigAction execute");
    MqttSettingsChange change;
    try {
        change = readChange(paramsOf(request.command()));
    } catch (const MqttSettingError& invalid) {
        request.addError(invalid.what());
        return;
    }
    // An empty "password" text is written too; only an absent or null one leaves the file alone.
    if (change.password) writeFileAtomically(files_.password, *change.password, kSecretFileMode);
    // A new password alone comes into use at the next start; nothing else changes.
    if (!change.changesMoreThanPassword()) return;

    if (change.caCert) writeFileAtomically(files_.caCert, *change.caCert, kPlainFileMode);
    // The certificate file may hold the private key too.
    if (change.certFile) writeFileAtomically(files_.certFile, *change.certFile, kSecretFileMode);
    if (change.keyFile) writeFileAtomically(files_.keyFile, *change.keyFile, kSecretFileMode);

    logger().info("update mqqt config with " + shown(change.values));
    // The merge works on the object updateConfig() hands over. An "app" of another type, such as a
    // text, is replaced first, since app["mqtt"] would throw on it.
    settings_.updateConfig([&](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        applyMqttValues(app["mqtt"], change.values);
    });
    logger().info("after mqqt update " + shown(settings_.config_data()));
    scheduleRestart();
}

void setMqttConfigAction::scheduleRestart() {
    // The lock makes the test and the setting of restartPending_ one step. With the default delay,
    // requests at 0 ms and 300 ms give one restart, at about 500 ms.
    std::lock_guard lock(timerMutex_);
    if (restartPending_) return;
    restartPending_ = true;
    timer_ = std::jthread([this](std::stop_token stop) {
        // Later than the reply, which the dispatcher is still sending.
        if (!sleepUnlessStopped(restartDelay_, stop)) return;
        // Cleared before the call, so a change that arrives while restart_ runs can arm another
        // one. That request then waits for this thread, as assigning timer_ joins it.
        restartPending_ = false;
        if (restart_) restart_();
    });
}

}  // namespace orva
