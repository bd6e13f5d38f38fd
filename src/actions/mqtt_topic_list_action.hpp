#pragma once
// "getMqttTopicList": every stored MQTT topic's settings with its name as "Topic", in stored
// order, whether MQTT publishing runs or not.

#include "api/action.hpp"

namespace orva {

class Config;

class mqttTopicList : public Action {
public:
    explicit mqttTopicList(Config& settings);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Config& settings_;
};

}  // namespace orva
