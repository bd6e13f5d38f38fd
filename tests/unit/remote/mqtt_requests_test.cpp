// "addMqttTopic" and "deleteMqttTopic": their answers, the topic names they take, and the rights
// the adding client needs for what a topic will run.

#include <gtest/gtest.h>

#include <functional>

#include "api/channel_rights.hpp"
#include "remote/mqtt_actions.hpp"
#include "sim/log_capture.hpp"
#include "unit/remote/mqtt_test_fixture.hpp"

namespace orva {
namespace {

using test::MqttFixture;

class MqttRequestsTest : public MqttFixture {
protected:
    void enable() { registerMqttActions(*dispatcher, &makeMqtt()); }

    Json add(Json params, const std::string& ip = "127.0.0.1") {
        Json command = {{"Request", "addMqttTopic"}};
        if (!params.is_null()) command["Params"] = std::move(params);
        return send(std::move(command), ip);
    }
    Json remove(Json params) {
        Json command = {{"Request", "deleteMqttTopic"}};
        if (!params.is_null()) command["Params"] = std::move(params);
        return send(std::move(command));
    }
    static std::string message(const Json& reply) { return reply.value("StatusMessage", ""); }
};

TEST_F(MqttRequestsTest, WithMqttOffBothAnswerThatItMustBeEnabled) {
    registerMqttActions(*dispatcher, nullptr);
    EXPECT_EQ(dispatcher->Actions().names().back(), "addMqttTopic");
    for (const Json& params : {Json(nullptr), Json::object(), Json{{"Topic", "t"}}}) {
        EXPECT_EQ(message(add(params)), kMqttDisabledText) << params;
        EXPECT_EQ(message(remove(params)), kMqttDisabledText) << params;
    }
}

TEST_F(MqttRequestsTest, AddAnswers) {
    enable();
    struct Case {
        const char* what;
        Json params;  // null: no "Params"
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {"no Params", nullptr, "error", "missing config param"},
        {"empty Params", Json::object(), "error", "missing config param"},
        {"Params not an object", "t1", "error", "The \"Params\" must be an object"},
        {"Requests not a list", Json{{"Topic", "t"}, {"Requests", "getVersion"}}, "error",
         "The \"Requests\" must be a list"},
        {"a topic without requests", Json{{"Topic", "t1"}}, "ok", ""},
        {"no Topic: main", Json{{"Requests", Json::array()}, {"note", 1}}, "ok", ""},
    };
    for (const auto& c : cases) {
        const Json reply = add(c.params);
        EXPECT_EQ(reply["Status"], c.status) << c.what;
        EXPECT_EQ(message(reply), c.message) << c.what;
        EXPECT_FALSE(reply.contains("Response")) << c.what;
    }
    const Json stored = storedFile();
    EXPECT_EQ(stored.dump(), R"({"version":"1.0.0","t1":{},"main":{"Requests":[],"note":1}})");
    EXPECT_EQ(mqtt->taskCount("t1"), 0u);
}

// Names MQTT can carry (a UTF-8 text of at most 65535 bytes) without control characters: a name
// of 65,536 bytes and names with line ends were taken before.
TEST_F(MqttRequestsTest, TopicNamesMustBeMqttNamesOtherThanVersion) {
    enable();
    const Json refused[] = {"",
                            "a+b",
                            "site/#",
                            std::string("a\0b", 3),
                            "version",
                            5,
                            Json::array({"x"}),
                            nullptr,
                            std::string(kMaxMqttTopicNameBytes + 1, 'n'),
                            "line\nbreak",
                            "tab\there",
                            "del\x7f",
                            "c1 \u0085 next line"};
    for (const auto& name : refused) {
        const Json reply = add(Json{{"Topic", name}, {"Requests", Json::array()}});
        EXPECT_EQ(message(reply), kMqttTopicNameRule) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "mqttConfig.json"));
    for (const char* name : {"plain", "site/hall 1/levels", "/leading", "ünïcode"}) {
        EXPECT_EQ(add(Json{{"Topic", name}})["Status"], "ok") << name;
    }
    EXPECT_EQ(storedFile().size(), 5u);
    EXPECT_EQ(storedFile()["version"], "1.0.0");
}

TEST_F(MqttRequestsTest, TheTopicsRequestsNeedTheAddingClientsRights) {
    enable();
    const std::string token = tokens.generate_token();
    enum class From { http, websocket, channelRun };
    struct Case {
        const char* what;
        From from;
        Json request;
        const char* refusal;  // empty: added
    };
    const Case cases[] = {
        {"a local client over HTTP", From::http, Json{{"Request", "getStatus"}}, ""},
        {"a WebSocket-only request over HTTP", From::http, Json{{"Request", "subscribeChannel"}},
         "Request not allowed in a topic: \"subscribeChannel\" (Request is websocket only)"},
        {"a WebSocket-only request over WebSocket", From::websocket, Json{{"Request", "subscribeChannel"}}, ""},
        // A channel's re-run has no client address: what needs a login needs the element's token.
        {"a channel run, no token", From::channelRun, Json{{"Request", "getStatus"}},
         "Request not allowed in a topic: \"getStatus\" (Invalid or missing token)"},
        {"a channel run, the element's token", From::channelRun, Json{{"Request", "getStatus"}, {"token", token}}, ""},
        {"a channel run, a request open to all", From::channelRun, Json{{"Request", "getVersion"}}, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "mqttConfig.json");
        const Json command = {{"Request", "addMqttTopic"},
                              {"Params", {{"Topic", "t"}, {"Requests", Json::array({c.request})}}}};
        Json reply;
        if (c.from == From::channelRun) {
            Request run(command, std::nullopt, true);
            dispatcher->interpret_Request(run);
            reply = run.get_response();
        } else {
            reply = send(command, "127.0.0.1", c.from == From::websocket);
        }
        const std::string refusal = c.refusal;
        EXPECT_EQ(reply["Status"], refusal.empty() ? "ok" : "error") << c.what;
        EXPECT_EQ(message(reply), refusal) << c.what;
        // A refused topic changes nothing.
        EXPECT_EQ(std::filesystem::exists(dir / "mqttConfig.json"), refusal.empty()) << c.what;
    }
}

TEST_F(MqttRequestsTest, DeleteAnswers) {
    enable();
    ASSERT_EQ(add(Json{{"Topic", "gw/v"}, {"Requests", Json::array({Json{{"Request", "getVersion"}}})}})["Status"],
              "ok");
    ASSERT_EQ(mqtt->taskCount("gw/v"), 1u);
    struct Case {
        const char* what;
        Json params;
        const char* message;
    };
    const Case cases[] = {
        {"no Params", nullptr, "The \"topic\" parameter is missing"},
        {"empty topic", Json{{"topic", ""}}, "The \"topic\" parameter is missing"},
        {"\"Topic\" is not \"topic\"", Json{{"Topic", "gw/v"}}, "The \"topic\" parameter is missing"},
        {"a topic never added", Json{{"topic", "other"}}, "Error delete topic"},
        {"the file's own member", Json{{"topic", "version"}}, "Error delete topic"},
        {"a name that is not a text", Json{{"topic", 7}}, "Error delete topic"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(remove(c.params)), c.message) << c.what;
    EXPECT_EQ(mqtt->taskCount("gw/v"), 1u);

    const Json deleted = remove(Json{{"topic", "gw/v"}});
    EXPECT_EQ(deleted["Status"], "ok");
    EXPECT_EQ(deleted["Response"], (Json{{"message", "The topic has been deleted successfully"}}));
    EXPECT_EQ(mqtt->taskCount("gw/v"), 0u);
    EXPECT_EQ(storedFile().dump(), R"({"version":"1.0.0"})");
    EXPECT_EQ(message(remove(Json{{"topic", "gw/v"}})), "Error delete topic");
}

// A topic with `requests` requests of about `bytes` of stored text each.
Json topicOf(std::size_t requests, std::size_t bytes = 0) {
    Json list = Json::array();
    for (std::size_t i = 0; i < requests; ++i)
        list.push_back(Json{{"Request", "getVersion"}, {"Params", {{"pad", std::string(bytes, 'p')}}}});
    return Json{{"Requests", list}};
}

// New topics have the channels' bounds on requests per topic and on the size of one and of all,
// and a count of 256, which a docking station of several meters needs. Before, 200 topics of 50
// requests each, and 60 topics of 900 KB, were taken; later the count was 32.
TEST_F(MqttRequestsTest, TopicsAreBoundedAsChannelsAre) {
    enable();
    const ChannelLimits limits = MqttOptions{}.limits;
    EXPECT_EQ(limits.maxChannels, 256u);
    auto addTopic = [&](const std::string& name, Json cfg) {
        cfg["Topic"] = name;
        return add(std::move(cfg));
    };
    EXPECT_EQ(message(addTopic("many", topicOf(limits.maxRequestsPerChannel + 1))),
              "A topic holds at most " + std::to_string(limits.maxRequestsPerChannel) + " requests");
    EXPECT_EQ(message(addTopic("large", topicOf(1, limits.maxChannelBytes))),
              "A topic takes at most " + std::to_string(limits.maxChannelBytes) + " bytes stored");
    std::size_t taken = 0;
    Json reply;
    // Until one is refused, or more than the bounds allow were taken.
    auto addUntilRefused = [&](const std::string& prefix, const Json& cfg) {
        while (taken <= limits.maxChannels && (reply = addTopic(prefix + std::to_string(taken), cfg))["Status"] == "ok")
            ++taken;
    };
    addUntilRefused("big", topicOf(4, 15000));
    EXPECT_EQ(message(reply), "The topics take at most " + std::to_string(limits.maxFileBytes) + " bytes stored");
    EXPECT_GT(taken, 0u);
    // The count on its own: the large topics make room first.
    for (std::size_t i = 0; i < taken; ++i)
        ASSERT_EQ(remove(Json{{"topic", "big" + std::to_string(i)}})["Status"], "ok");
    taken = 0;
    addUntilRefused("t", topicOf(1));
    EXPECT_EQ(taken, limits.maxChannels);
    EXPECT_EQ(message(reply),
              "There are " + std::to_string(limits.maxChannels) + " topics already, the most there may be");
    EXPECT_EQ(addTopic("t" + std::to_string(taken - 1), topicOf(2))["Status"], "ok") << "a topic may be replaced";
    EXPECT_EQ(storedFile().size(), limits.maxChannels + 1) << "the topics and \"version\"";
    for (const char* refused : {"many", "large"}) EXPECT_FALSE(storedFile().contains(refused));
}

// Stored topics run in stored order up to the count new ones may reach, however many requests one
// holds; those beyond it are named in one warning, one over the byte bounds is skipped with a
// warning of its own, and every one stays in the file. Before, all of a file's topics started,
// and a file of 10,000 took minutes to restore.
TEST_F(MqttRequestsTest, StoredTopicsRunUpToTheCountOfNewOnes) {
    const ChannelLimits limits = MqttOptions{}.limits;
    const std::size_t topics = limits.maxChannels + 44;
    Json file = {{"version", "1.0.0"}};
    file["many"] = topicOf(limits.maxRequestsPerChannel + 1);
    file["large"] = topicOf(1, limits.maxChannelBytes);
    for (std::size_t i = 0; i < topics; ++i) file["t" + std::to_string(i)] = topicOf(1);
    test::writeText(dir / "mqttConfig.json", settingsFileText(file));
    sim::LogCapture log;
    Mqtt& mq = makeMqtt();
    mq.restoreTopics();
    EXPECT_EQ(mq.taskCount("many"), limits.maxRequestsPerChannel + 1);
    EXPECT_EQ(mq.taskCount("large"), 0u);
    EXPECT_EQ(log.count("Stored mqtt topic \"large\" skipped: A topic takes at most"), 1u);
    const std::size_t running = limits.maxChannels - 1;  // "many" is the first
    std::string beyond;
    for (std::size_t i = 0; i < topics; ++i) {
        const std::string name = "t" + std::to_string(i);
        EXPECT_EQ(mq.taskCount(name), i < running ? 1u : 0u) << name;
        if (i >= running) beyond += (beyond.empty() ? "\"" : ", \"") + name + "\"";
    }
    EXPECT_EQ(log.count("skipped"), 1u);
    EXPECT_EQ(log.count(" - WARNING - Stored mqtt topics beyond the 256 that may run do not run and stay stored: " +
                        beyond + "\n"),
              1u)
        << log.text();
    EXPECT_EQ(test::readAll(dir / "mqttConfig.json"), settingsFileText(file));
    // A later change writes them back with the rest.
    mq.parseChannelConfig(topicOf(2), "t0");
    EXPECT_EQ(storedFile().size(), file.size());
}

// A change whose save fails is refused in memory too, so the next save (and with it the next
// start) does not bring it back. Before, "addMqttTopic" answered an error and its topic ran after
// the restart.
TEST_F(MqttRequestsTest, AChangeWhoseSaveFailsIsNotKept) {
    enable();
    ASSERT_EQ(add(Json{{"Topic", "kept"}})["Status"], "ok");
    store().setWebsocket(Json::object(), "kept");
    auto succeeds = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    struct Case {
        const char* what;
        bool mqttFile;
        std::function<bool()> change;  // whether it reported success
        const char* key;
        bool stored;  // whether `key` must be stored afterwards
    };
    const Case cases[] = {
        {"addMqttTopic", true,
         [&] {
             return add(Json{{"Topic", "refused"}})["Status"] == "ok";
         },
         "refused", false},
        {"setWebsocket", false, [&] { return succeeds([&] { store().setWebsocket(Json::object(), "refused"); }); },
         "refused", false},
        {"removeMqttChannel", true, [&] { return succeeds([&] { store().removeMqttChannel("kept"); }); }, "kept", true},
        {"removeWebsocketChannel", false, [&] { return succeeds([&] { store().removeWebsocketChannel("kept"); }); },
         "kept", true},
    };
    for (const auto& c : cases) {
        const auto path = dir / (c.mqttFile ? "mqttConfig.json" : "websocketConfig.json");
        auto inMemory = [&] { return (c.mqttFile ? store().getMqtt() : store().getWebsocket()).contains(c.key); };
        const std::string before = test::readAll(path);
        // A folder in the file's place: the write fails as on a full or read-only disk.
        std::filesystem::rename(path, dir / "aside");
        std::filesystem::create_directories(path / "blocked");
        EXPECT_FALSE(c.change()) << c.what << ": the failure is reported";
        EXPECT_EQ(inMemory(), c.stored) << c.what;
        std::filesystem::remove_all(path);
        std::filesystem::rename(dir / "aside", path);
        EXPECT_EQ(test::readAll(path), before) << c.what;
        // The next save writes what memory holds; the file is what the next start loads.
        store().setMqtt(Json::object(), "other");
        store().setWebsocket(Json::object(), "other");
        EXPECT_EQ(Json::parse(test::readAll(path)).contains(c.key), c.stored) << c.what;
    }
    EXPECT_EQ(mqtt->taskCount("refused"), 0u);
}

TEST_F(MqttRequestsTest, RemoteClientsNeedATokenForBothRequests) {
    enable();
    EXPECT_EQ(message(add(Json{{"Topic", "t"}}, "10.1.2.3")), "Invalid or missing token");
    EXPECT_EQ(message(send(Json{{"Request", "deleteMqttTopic"}, {"Params", {{"topic", "t"}}}}, "192.168.5.9")),
              "Invalid or missing token");
}

}  // namespace
}  // namespace orva
