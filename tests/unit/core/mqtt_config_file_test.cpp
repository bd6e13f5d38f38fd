// An unreadable "mqttConfig.json" is kept: the next save moves it aside instead of writing over
// the topics a user may still recover from it.

#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using test::readAll;
using test::writeText;

// Each test gets its own folder, and the log goes to "logs" inside it so that the warning can be
// read back. A test writes mqttConfig.json first and calls load() after it, because the Config
// reads the file when it is built.
class MqttConfigFileTest : public ::testing::Test {
protected:
    MqttConfigFileTest() : log_(dir_ / "logs") {}

    // A new Config over the same three paths, so a case starts from what is on disk and not from
    // topics an earlier store still holds in memory.
    std::unique_ptr<Config> load() {
        return std::make_unique<Config>(
            Config::Files{dir_ / "config.json", dir_ / "mqttConfig.json", dir_ / "websocketConfig.json"},
            makeDefaultConfig("/data"), [] {}, log_);
    }
    // The rest of the name after "corrupt-" varies, so copies are found by prefix; rfind with
    // position 0 matches at the start of the name or not at all.
    std::vector<std::filesystem::path> asideCopies() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().rfind("mqttConfig.json.corrupt-", 0) == 0) out.push_back(entry.path());
        }
        return out;
    }

    // Must stay declared before log_: members are built in this order, and the constructor derives
    // the log's path from dir_.
    test::TempDir dir_;
    LoggerClass log_;
};

TEST_F(MqttConfigFileTest, AnUnreadableFileIsMovedAsideByTheNextSave) {
    // JSON cut short, valid JSON that is no object, and arrays nested 200 deep.
    const std::string cases[] = {"{\"t\": {\"Requests\": [", "[1, 2]", std::string(200, '[') + std::string(200, ']')};
    for (const auto& content : cases) {
        // Copies left by the previous case would spoil the count of one below.
        for (const auto& old : asideCopies()) std::filesystem::remove(old);
        writeText(dir_ / "mqttConfig.json", content);
        auto store = load();
        EXPECT_EQ(store->getMqtt(), Json::object());
        EXPECT_EQ(readAll(dir_ / "mqttConfig.json"), content);  // loading alone changes nothing

        store->setMqtt(Json{{"Requests", Json::array()}}, "fresh");
        const auto aside = asideCopies();
        ASSERT_EQ(aside.size(), 1u) << content.substr(0, 20);
        EXPECT_EQ(readAll(aside[0]), content);
        EXPECT_EQ(Json::parse(readAll(dir_ / "mqttConfig.json")).dump(),
                  R"({"version":"1.0.0","fresh":{"Requests":[]}})");
        EXPECT_NE(readAll(dir_ / "logs/debug.log")
                      .find(" - WARNING - Unreadable mqttConfig.json moved aside to " + aside[0].filename().string()),
                  std::string::npos);
        // Only the first save moves it.
        store->setMqtt(Json::object(), "second");
        // The first save left a readable file behind, so the second has nothing to move.
        EXPECT_EQ(asideCopies().size(), 1u);
    }
}

TEST_F(MqttConfigFileTest, AReadableFileIsRewrittenInPlace) {
    writeText(dir_ / "mqttConfig.json", R"({"version": "1.0.0", "t": {}})");
    auto store = load();
    store->setMqtt(Json::object(), "u");
    EXPECT_TRUE(asideCopies().empty());
    // Comparing the dump also fixes the order: the old topic keeps its place and the new one
    // follows.
    EXPECT_EQ(Json::parse(readAll(dir_ / "mqttConfig.json")).dump(), R"({"version":"1.0.0","t":{},"u":{}})");
}

}  // namespace
}  // namespace orva
