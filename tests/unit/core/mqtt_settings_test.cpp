// The MQTT broker section read as the service reads a stored file and checked as a client's
// "setMqttConfig" is checked, over one table of cases.
#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "core/mqtt_settings.hpp"
#include "unit/core/mqtt_cases.hpp"

namespace orva {
namespace {

using test::kMqttCases;
using test::MqttCase;
using test::MqttReading;

TEST(MqttSettings, StoredValuesAreReadLeniently) {
    // The row's members are laid over the defaults, so a member the row leaves out reads as its
    // default.
    for (const MqttCase& c : kMqttCases)
        EXPECT_EQ(MqttReading::of(StoredMqtt::read(test::mqttSectionWith(c.values))), c.stored) << c.what;
    // A section that is no object at all reads as the defaults instead of throwing.
    EXPECT_EQ(MqttReading::of(StoredMqtt::read(Json("broker.test"))), test::kDefaultReading);
    EXPECT_EQ(makeDefaultConfig("/data")["app"]["mqtt"], mqttDefaults());
}

TEST(MqttSettings, AClientsValuesAreCheckedStrictlyAndReadAsStored) {
    for (const MqttCase& c : kMqttCases) {
        Json section = mqttDefaults();
        try {
            // The check is the argument, so it finishes before anything is applied; a refused row
            // leaves the section untouched.
            applyMqttValues(section, checkedMqttValues(c.values));
        } catch (const MqttSettingError& e) {
            // A null refusal means the row should have been taken, so the test stops here before
            // comparing texts.
            ASSERT_TRUE(c.refusal) << c.what << ": " << e.what();
            EXPECT_STREQ(e.what(), c.refusal) << c.what;
            continue;
        }
        ASSERT_FALSE(c.refusal) << c.what << ": taken";
        EXPECT_EQ(MqttReading::of(StoredMqtt::read(section)), c.taken) << c.what;
    }
}

TEST(MqttSettings, CheckedValuesKeepTheStoredOrderAndTheSectionsOtherMembers) {
    const Json values = checkedMqttValues(
        {{"ssl", false}, {"host", "b"}, {"port", "1884"}, {"username", "u"}, {"enabled", true}, {"password", "p"}});
    // The order is fixed whatever order the client used, the port text "1884" becomes a number,
    // and the unknown "password" is dropped.
    EXPECT_EQ(values.dump(), R"({"enabled":true,"username":"u","port":1884,"host":"b","ssl":false})");
    Json section = {{"extra", "kept"}, {"host", "a"}};
    applyMqttValues(section, values);
    // Members already present keep their place ("host" changes from "a" to "b" where it stands);
    // new ones are appended in the checked order.
    EXPECT_EQ(section.dump(), R"({"extra":"kept","host":"b","enabled":true,"username":"u","port":1884,"ssl":false})");
    Json none = Json::array();
    applyMqttValues(none, checkedMqttValues(Json::object()));
    // A section that is no object is replaced by one, even when there are no values to apply.
    EXPECT_EQ(none, Json::object());
}

}  // namespace
}  // namespace orva
