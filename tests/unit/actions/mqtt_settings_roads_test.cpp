// The MQTT broker settings on the client's road: sent with "setMqttConfig", saved, and read back
// as the service reads the section when it starts.
#include <gtest/gtest.h>

#include "core/mqtt_files.hpp"
#include "unit/actions/settings_test_support.hpp"
#include "unit/core/mqtt_cases.hpp"

namespace orva {
namespace {

using test::kMqttCases;
using test::MqttCase;
using test::MqttReading;

class MqttSettingsRoads : public test::SettingsRequests {
protected:
    void customise(ActionContext& context) override {
        context.mqttFiles = mqttCredentialFilesIn(data_);
        context.requestRestart = [] {};
    }
    Json liveMqtt() const { return live()["app"]["mqtt"]; }
};

TEST_F(MqttSettingsRoads, SetMqttConfigTakesWhatTheServiceReadsTheSame) {
    for (const MqttCase& c : kMqttCases) {
        build();
        const Json reply = request("setMqttConfig", c.values);
        if (c.refusal) {
            EXPECT_EQ(reply["Status"], "error") << c.what;
            EXPECT_EQ(reply.value("StatusMessage", ""), c.refusal) << c.what;
            EXPECT_EQ(liveMqtt(), mqttDefaults()) << c.what;
        } else {
            ASSERT_EQ(reply["Status"], "ok") << c.what << " " << reply.dump();
            EXPECT_EQ(MqttReading::of(StoredMqtt::read(liveMqtt())), c.taken) << c.what;
        }
        settings_->set_default();
    }
}

}  // namespace
}  // namespace orva
