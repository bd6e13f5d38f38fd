// The one rule for setting values, as the loader and the settings request apply it.
#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "core/setting_rules.hpp"

namespace orva {
namespace {

// A value is compared with the defaults member by member: a different JSON type is one fault, and
// a port outside 1 to 65535 is the other. The type is judged first, so "abc" for tcpPort is
// reported as a wrong type and 70000 as a wrong value.
TEST(SettingRules, FindsTheMembersThatBreakTheRuleAtAnyDepth) {
    const Json defaults = makeDefaultConfig("/data");
    struct Case {
        const char* value;
        std::vector<std::string> texts;
    };
    // A whole-number port written as 8000.0 is refused too, because JSON reads it as a
    // floating-point number. When a section itself has the wrong type, as in "app":"x", the
    // section is reported once and not its missing members.
    const Case cases[] = {
        {R"({"app":{"tcpPort":8001},"ui":{}})", {}},
        {R"({"app":{"tcpPort":"abc"}})", {"Wrong type of setting app.tcpPort: \"abc\""}},
        {R"({"app":{"tcpPort":70000}})", {"Wrong value of setting app.tcpPort: 70000 is no port from 1 to 65535"}},
        {R"({"app":{"wsPort":0}})", {"Wrong value of setting app.wsPort: 0 is no port from 1 to 65535"}},
        {R"({"app":{"mqtt":{"port":1883.5}}})",
         {"Wrong value of setting app.mqtt.port: 1883.5 is no port from 1 to 65535"}},
        {R"({"app":{"tcpPort":8000.0}})", {"Wrong value of setting app.tcpPort: 8000.0 is no port from 1 to 65535"}},
        {R"({"app":"x","ui":[]})", {"Wrong type of setting app: \"x\"", "Wrong type of setting ui: []"}},
        {R"({"app":{"autoDownload":{"storageClearing":{"date":{"enabled":1}}}}})",
         {"Wrong type of setting app.autoDownload.storageClearing.date.enabled: 1"}},
        {R"({"app":{"autoDownload":{"filters":{"fileTypes":"wav"}}}})",
         {"Wrong type of setting app.autoDownload.filters.fileTypes: \"wav\""}},
        // Members the defaults do not know are never judged; nor are list elements.
        {R"({"app":{"extra":{"tcpPort":"x"},"autoDownload":{"filters":{"fileTypes":[1]}}},"default":false})", {}},
        {R"({"app":{"echo":null,"orvanet":true}})", {"Wrong type of setting app.echo: null"}},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.value);
        std::vector<std::string> texts;
        // The finding holds the place of the member and not its value, so the text needs the same
        // document that was searched.
        for (const auto& wrong : wrongSettings(value, defaults)) texts.push_back(wrongSettingText(wrong, value));
        EXPECT_EQ(texts, c.texts) << c.value;
    }
}

TEST(SettingRules, StopsAtTheLimitAndPointsAtTheMember) {
    const Json defaults = makeDefaultConfig("/data");
    const Json value = Json::parse(R"({"app":{"tcpPort":"a","wsPort":"b","mqtt":{"ssl":"c"}}})");
    // The third argument is the name prefix, empty at the top level; the last is the limit, which
    // ends the search after the first of three faults.
    const auto first = wrongSettings(value, defaults, "", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "app.tcpPort");
    // `where` is a JSON pointer into the searched value, while `name` is the dotted form for
    // messages.
    EXPECT_EQ(value.at(first[0].where), "a");
    const auto all = wrongSettings(value, defaults);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].where.to_string(), "/app/mqtt/ssl");
    EXPECT_EQ(all[2].fault, WrongSetting::Fault::type);
    // A long value is cut in the text.
    const Json big = {{"app", {{"tcpPort", std::string(5000, 'x')}}}};
    // The value has 5000 characters, so a text under 300 shows that it was cut.
    EXPECT_LT(wrongSettingText(wrongSettings(big, defaults)[0], big).size(), 300u);
}

// The key must match exactly: "Port" fails by case, and "portal", "sport" and "ports" fail
// although they contain "port".
TEST(SettingRules, PortsAreWholeNumbersFromOneTo65535) {
    for (const char* key : {"port", "tcpPort", "wsPort"}) EXPECT_TRUE(isPortSetting(key)) << key;
    for (const char* key : {"Port", "portal", "sport", "ports"}) EXPECT_FALSE(isPortSetting(key)) << key;
    for (const char* ok : {"1", "65535", "8000"}) EXPECT_TRUE(isValidPort(Json::parse(ok))) << ok;
    // Just outside the range on both sides, then a fraction, a text of digits, and two values that
    // are no numbers.
    for (const char* bad : {"0", "-1", "65536", "1.5", "\"80\"", "true", "null"})
        EXPECT_FALSE(isValidPort(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace orva
