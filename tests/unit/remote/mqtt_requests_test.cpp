// "addMqttTopic" and "deleteMqttTopic": their answers, the topic names they take, and the rights
// the adding client needs for what a topic will run.

#include <gtest/gtest.h>

#include "remote/mqtt_actions.hpp"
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

TEST_F(MqttRequestsTest, TopicNamesMustBeMqttNamesOtherThanVersion) {
    enable();
    const Json refused[] = {"",        "a+b", "site/#",           std::string("a\0b", 3),
                            "version", 5,     Json::array({"x"}), nullptr};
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
        {"a WebSocket-only request over WebSocket", From::websocket,
         Json{{"Request", "subscribeChannel"}}, ""},
        // A channel's re-run has no client address: what needs a login needs the element's token.
        {"a channel run, no token", From::channelRun, Json{{"Request", "getStatus"}},
         "Request not allowed in a topic: \"getStatus\" (Invalid or missing token)"},
        {"a channel run, the element's token", From::channelRun,
         Json{{"Request", "getStatus"}, {"token", token}}, ""},
        {"a channel run, a request open to all", From::channelRun, Json{{"Request", "getVersion"}},
         ""},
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
    ASSERT_EQ(add(Json{{"Topic", "gw/v"},
                       {"Requests", Json::array({Json{{"Request", "getVersion"}}})}})["Status"],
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
        {"\"Topic\" is not \"topic\"", Json{{"Topic", "gw/v"}},
         "The \"topic\" parameter is missing"},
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

TEST_F(MqttRequestsTest, RemoteClientsNeedATokenForBothRequests) {
    enable();
    EXPECT_EQ(message(add(Json{{"Topic", "t"}}, "10.1.2.3")), "Invalid or missing token");
    EXPECT_EQ(message(send(Json{{"Request", "deleteMqttTopic"}, {"Params", {{"topic", "t"}}}},
                           "192.168.5.9")),
              "Invalid or missing token");
}

}  // namespace
}  // namespace orva
