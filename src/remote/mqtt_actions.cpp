/*
 * Turns client requests to add or delete a topic into calls on the Mqtt manager. Each action takes
 * its parameters from the command, answers the first check that fails through addError() and calls
 * the manager only when all have passed. The rights of the requesting client are judged here,
 * because the manager is given only a configuration and a name. The name is read from "Topic" when
 * adding and from "topic" when deleting.
 */
#include "remote/mqtt_actions.hpp"

#include <memory>

#include "api/channel_rights.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/logger.hpp"
#include "remote/mqtt.hpp"

namespace orva {
namespace {

// Null, false, zero, an empty text, list or object.
bool isEmptyValue(const Json& value) {
    // Texts need their own test, since empty() of a JSON value is false for a string, even one of
    // length zero.
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// The pointer leads into the request's own command, so it is valid only while that command is
// unchanged; null means there is no "Params".
const Json* paramsOf(const Request& request) {
    auto params = request.command().find("Params");
    return params == request.command().end() ? nullptr : &*params;
}

// The adding client as the channel rule judges it: its address, its own login (the envelope's
// token or the one its WebSocket connection was admitted with) and where the request came from.
PeriodicRequester requesterOf(const Request& request, InterpretInterface& dispatcher) {
    auto& tokens = dispatcher.tokens();
    bool hasToken = false;
    if (auto token = request.command().find("token"); token != request.command().end() && token->is_string()) {
        hasToken = tokens.validate_token(token->get<std::string>());
    }
    // The connection's token is also tried when the envelope carries a token that does not
    // validate, not only when it has none.
    if (!hasToken && request.connectionToken()) hasToken = tokens.validate_token(*request.connectionToken());
    return PeriodicRequester{request.clientIp().value_or(""), hasToken, request.isWebsocket()};
}

}  // namespace

addMqttTopic::addMqttTopic(Mqtt* mqtt, InterpretInterface& dispatcher) : mqtt_(mqtt), dispatcher_(dispatcher) {
    setName("addMqttTopic");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void addMqttTopic::execute(Request& request, const ActionExtras&) {
    const Json* params = paramsOf(request);
    // A copy, because "Topic" is taken out of it below and the request must stay as it came.
    Json cfg = params != nullptr ? *params : Json::object();
    if (mqtt_ == nullptr) return request.addError(kMqttDisabledText);
    if (isEmptyValue(cfg)) return request.addError("missing config param");
    if (!cfg.is_object()) return request.addError("config must be in json");
    Json topic = "main";
    if (auto it = cfg.find("Topic"); it != cfg.end()) {
        // Copied before the erase, which invalidates `it`. {"Topic": "a", "Requests": []} becomes
        // the name "a" and the configuration {"Requests": []}; without "Topic" the name stays
        // "main".
        topic = *it;
        cfg.erase(it);
    }
    if (!isValidMqttTopicName(topic)) return request.addError(kMqttTopicNameRule);
    // The manager checks this again, but refusedPeriodicRequests() below must already get a list.
    if (auto error = mqttTopicConfigError(cfg)) return request.addError(*error);
    if (auto requests = cfg.find("Requests"); requests != cfg.end()) {
        const std::string refused = refusedPeriodicRequests(*requests, dispatcher_, requesterOf(request, dispatcher_));
        if (!refused.empty()) return request.addError("Request not allowed in a topic: " + refused);
    }
    try {
        mqtt_->parseChannelConfig(cfg, topic.get<std::string>());
    } catch (const MqttTopicRefused& e) {
        request.addError(e.what());
    }
}

deleteMqttTopic::deleteMqttTopic(Mqtt* mqtt) : mqtt_(mqtt) {
    setName("deleteMqttTopic");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteMqttTopic::execute(Request& request, const ActionExtras&) {
    logger().info("executing delete mqqt topic");
    Json topic = "";
    if (const Json* params = paramsOf(request); params != nullptr && params->is_object()) {
        if (auto it = params->find("topic"); it != params->end()) topic = *it;
    }
    if (mqtt_ == nullptr) return request.addError(kMqttDisabledText);
    if (isEmptyValue(topic)) return request.addError("The \"topic\" parameter is missing");
    // The type test guards the get(), which throws on anything but a text: 5 ends here, while 0
    // was already reported as missing.
    if (!topic.is_string() || !mqtt_->hasTopic(topic.get<std::string>())) return request.addError("Error delete topic");
    mqtt_->deleteChannel(topic.get<std::string>());
    request.add_to_Response(Json{{"Response", {{"message", "The topic has been deleted successfully"}}}});
}

// Both actions keep `mq` as a plain pointer, so a manager passed here must outlive them.
void registerMqttActions(InterpretInterface& manager, Mqtt* mq) {
    manager.Actions().append(std::make_shared<deleteMqttTopic>(mq));
    manager.Actions().append(std::make_shared<addMqttTopic>(mq, manager));
}

}  // namespace orva
