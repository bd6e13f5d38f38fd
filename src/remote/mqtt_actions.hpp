#pragma once
// The topic requests "addMqttTopic" and "deleteMqttTopic", registered at start whether MQTT is on
// or not: without a topic manager they answer that MQTT must be enabled.

#include "api/action.hpp"

namespace orva {

class InterpretInterface;
class Mqtt;

inline constexpr const char* kMqttDisabledText = "MQTT must be enabled to modify topics";

class addMqttTopic : public Action {
public:
    // `mqtt` may be null (MQTT off); `dispatcher` judges the topic's requests against the client.
    addMqttTopic(Mqtt* mqtt, InterpretInterface& dispatcher);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Mqtt* mqtt_;
    InterpretInterface& dispatcher_;
};

class deleteMqttTopic : public Action {
public:
    explicit deleteMqttTopic(Mqtt* mqtt);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Mqtt* mqtt_;
};

// Appends "deleteMqttTopic", then "addMqttTopic" to the dispatcher; `mq` may be null.
void registerMqttActions(InterpretInterface& manager, Mqtt* mq);

}  // namespace orva
