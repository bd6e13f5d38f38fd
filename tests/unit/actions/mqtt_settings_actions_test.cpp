// "getMqttConfig", "setMqttConfig" and "getMqttTopicList" over a settings store in a temporary
// folder, through the dispatcher and the action table's rows.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/action_table.hpp"
#include "actions/meter_params.hpp"
#include "actions/mqtt_config_actions.hpp"
#include "actions/mqtt_topic_list_action.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "sim/log_capture.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

std::string base64(const std::string& bytes) {
    return base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

mode_t modeOf(const std::filesystem::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 0777;
}

class MqttSettingsTest : public ::testing::Test {
protected:
    MqttSettingsTest() : files(mqttCredentialFilesIn(dir.path())) {
        setApiSettingReader([](const std::string& key, const Request::Json& def) {
            return key == "echo" ? Request::Json(false) : def;
        });
        test::writeText(dir / "config.json",
                        R"({"app": {"mqtt": {"enabled": true, "username": "", "port": 1883, "host": "old.example",
                            "ssl": false, "extra": "kept"}}, "ui": {}})");
        store = std::make_unique<Config>(
            Config::Files{dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"}, default_config(),
            [] {}, logger());
    }
    ~MqttSettingsTest() override { setApiSettingReader({}); }

    // Made at the first request, with the restart delay the case chose.
    InterpretInterface& dispatcher() {
        if (dispatcher_) return *dispatcher_;
        ActionContext context;
        context.tokens = &tokens;
        context.alwaysToken = false;
        context.settings = store.get();
        context.mqttFiles = files;
        context.requestRestart = [this] {
            {
                std::lock_guard lock(restartMutex);
                ++restarts;
            }
            restarted.notify_all();
        };
        context.restartDelay = restartDelay;
        DispatcherOptions options;
        options.alwaysToken = false;
        options.tokens = &tokens;
        dispatcher_ = std::make_unique<InterpretInterface>(buildActionTable(context), options);
        return *dispatcher_;
    }
    Json send(Json command) {
        Request request(std::move(command), "127.0.0.1");
        dispatcher().interpret_Request(request);
        return request.get_response();
    }
    Json set(Json params) { return send(Json{{"Request", "setMqttConfig"}, {"Params", std::move(params)}}); }
    Json mqttSettings() const { return Json::parse(test::readAll(dir / "config.json"))["app"]["mqtt"]; }
    // The restarts once `awaited` of them have come, however late, and then the delay and a
    // little more, in which one too many would come.
    int restartsAfter(int awaited) {
        {
            std::unique_lock lock(restartMutex);
            restarted.wait_for(lock, 10s, [&] { return restarts >= awaited; });
        }
        std::this_thread::sleep_for(restartDelay + 100ms);
        return restarts;
    }

    test::TempDir dir{"orva-mqtt-settings"};
    MqttCredentialFiles files;
    TokenManager tokens;
    std::unique_ptr<Config> store;
    // Short, so the cases are quick; long where a case shows what comes before the restart.
    std::chrono::milliseconds restartDelay = 50ms;
    std::mutex restartMutex;
    std::condition_variable restarted;
    std::atomic<int> restarts{0};
    std::unique_ptr<InterpretInterface> dispatcher_;
};

TEST_F(MqttSettingsTest, GetAnswersTheBrokerSettingsAndNeverAPassword) {
    ASSERT_EQ(set(Json{{"password", "pw-1"}, {"host", "new.example"}})["Status"], "ok");
    const Json reply = send(Json{{"Request", "getMqttConfig"}});
    EXPECT_EQ(reply["Status"], "ok");
    // The stored values at once, before the restart has happened.
    EXPECT_EQ(reply["Response"].dump(),
              R"({"enabled":true,"username":"","port":1883,"host":"new.example","ssl":false,"extra":"kept"})");
    EXPECT_EQ(reply.dump().find("pw-1"), std::string::npos);

    store->updateConfig([](Json& data) { data["app"].erase("mqtt"); });
    EXPECT_TRUE(send(Json{{"Request", "getMqttConfig"}})["Response"].is_null());
}

TEST_F(MqttSettingsTest, OnlyAPasswordWritesItsFileAndNothingElse) {
    const std::string before = test::readAll(dir / "config.json");
    for (const char* password : {"pw-1", ""}) {
        EXPECT_EQ(set(Json{{"password", password}})["Status"], "ok");
        EXPECT_EQ(test::readAll(files.password), password);
        EXPECT_EQ(modeOf(files.password), 0600u);
    }
    EXPECT_EQ(test::readAll(dir / "config.json"), before);
    EXPECT_EQ(restartsAfter(0), 0);
}

TEST_F(MqttSettingsTest, NothingSuppliedChangesNothing) {
    const std::string before = test::readAll(dir / "config.json");
    for (const Json& command :
         {Json{{"Request", "setMqttConfig"}}, Json{{"Request", "setMqttConfig"}, {"Params", Json::object()}},
          Json{{"Request", "setMqttConfig"},
               {"Params", {{"password", nullptr}, {"host", nullptr}, {"caCert", nullptr}}}}}) {
        EXPECT_EQ(send(command)["Status"], "ok") << command;
    }
    EXPECT_EQ(test::readAll(dir / "config.json"), before);
    EXPECT_FALSE(std::filesystem::exists(files.password));
    EXPECT_FALSE(std::filesystem::exists(files.caCert));
    EXPECT_EQ(restartsAfter(0), 0);
}

TEST_F(MqttSettingsTest, EveryParameterIsCheckedBeforeAnythingIsWritten) {
    struct Case {
        Json params;
        const char* message;
    };
    const Case cases[] = {
        {Json{{"password", 5}}, "The \"password\" parameter is not valid: it must be a text"},
        {Json{{"host", 5}}, "The \"host\" parameter is not valid: it must be a text"},
        {Json{{"username", Json::array()}}, "The \"username\" parameter is not valid: it must be a text"},
        {Json{{"enabled", "false"}}, "The \"enabled\" parameter is not valid: it must be true or false"},
        {Json{{"ssl", 1}}, "The \"ssl\" parameter is not valid: it must be true or false"},
        {Json{{"port", 0}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"port", 65536}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"port", 1883.5}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"port", "18a3"}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"port", "-1"}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"port", true}}, "The \"port\" parameter is not valid: it must be an integer from 1 to 65535"},
        {Json{{"caCert", 12}}, "The \"caCert\" parameter is not valid: it must be a Base64 text"},
        {Json{{"certFile", "QQ"}}, "The \"certFile\" parameter is not valid: Incorrect base64 padding"},
        {Json{{"caCert", base64("ca")}, {"keyFile", "Zm9v\xc3\xa9"}},
         "The \"keyFile\" parameter is not valid: base64 text holds a character outside ASCII"},
    };
    const std::string before = test::readAll(dir / "config.json");
    for (const auto& c : cases) {
        Json params = c.params;
        params["password"] = params.value("password", Json("new-password"));
        const Json reply = set(params);
        EXPECT_EQ(reply["Status"], "error") << c.params;
        EXPECT_EQ(reply.value("StatusMessage", ""), c.message) << c.params;
    }
    EXPECT_EQ(test::readAll(dir / "config.json"), before);
    for (const auto& file : {files.password, files.caCert, files.certFile, files.keyFile}) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    EXPECT_EQ(restartsAfter(0), 0);
}

TEST_F(MqttSettingsTest, NewSettingsAndFilesAreStoredThenTheServiceRestarts) {
    restartDelay = 1s;
    const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret key bytes\n-----END PRIVATE KEY-----\n";
    std::string wrapped = base64(std::string(200, 'c'));
    for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
    sim::LogCapture log;
    const Json reply = set(Json{{"password", "pw-2"},
                                {"host", "broker.test"},
                                {"port", "8883"},
                                {"username", "gw"},
                                {"enabled", false},
                                {"ssl", true},
                                {"caCert", wrapped},
                                {"certFile", base64("cert")},
                                {"keyFile", base64(key)}});
    ASSERT_EQ(reply["Status"], "ok") << reply;
    EXPECT_EQ(mqttSettings().dump(),
              R"({"enabled":false,"username":"gw","port":8883,"host":"broker.test","ssl":true,"extra":"kept"})");
    EXPECT_EQ(test::readAll(files.caCert), std::string(200, 'c'));
    EXPECT_EQ(test::readAll(files.certFile), "cert");
    EXPECT_EQ(test::readAll(files.keyFile), key);
    EXPECT_EQ(modeOf(files.password), 0600u);
    EXPECT_EQ(modeOf(files.certFile), 0600u);
    EXPECT_EQ(modeOf(files.keyFile), 0600u);
    EXPECT_EQ(restarts, 0);  // not before the reply is out
    EXPECT_EQ(restartsAfter(1), 1);
    EXPECT_TRUE(
        log.contains("update mqqt config with {\"enabled\": false, \"username\": \"gw\", \"port\": 8883, "
                     "\"host\": \"broker.test\", \"ssl\": true}"));
    EXPECT_TRUE(log.contains("after mqqt update {\"app\": "));
    for (const char* secret : {"pw-2", "secret key bytes"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(MqttSettingsTest, ATlsFileAloneSavesTheSettingsAndRestarts) {
    restartDelay = 1s;
    const std::string before = mqttSettings().dump();
    EXPECT_EQ(set(Json{{"caCert", ""}})["Status"], "ok");
    EXPECT_TRUE(std::filesystem::exists(files.caCert));
    EXPECT_EQ(test::readAll(files.caCert), "");
    EXPECT_EQ(mqttSettings().dump(), before);
    EXPECT_EQ(restartsAfter(1), 1);
    // Two requests in a row restart once.
    set(Json{{"host", "a"}});
    set(Json{{"host", "b"}});
    EXPECT_EQ(restartsAfter(2), 2);
    EXPECT_EQ(mqttSettings()["host"], "b");
}

TEST_F(MqttSettingsTest, TopicListInStoredOrderWithTheNameLast) {
    EXPECT_EQ(send(Json{{"Request", "getMqttTopicList"}})["Response"], Json::array());
    store->setMqtt(Json{{"Requests", Json::array({Json{{"Request", "getVersion"}}})}}, "t1");
    store->setMqtt(Json{{"Requests", Json::array()}, {"Topic", "stale"}}, "main");
    store->setMqtt(Json{{"Requests", Json::array({Json{{"Request", "login"}, {"Params", {{"password", "x"}}}}})}},
                   "t1");
    store->setMqtt(Json(5), "hand edited");
    const Json reply = send(Json{{"Request", "getMqttTopicList"}, {"Params", {{"ignored", true}}}});
    ASSERT_EQ(reply["Status"], "ok") << reply;
    EXPECT_EQ(reply["Response"].dump(),
              R"([{"Requests":[{"Request":"login","Params":{"password":"***"}}],"Topic":"t1"},)"
              R"({"Requests":[],"Topic":"main"},{"Topic":"hand edited"}])");
    EXPECT_TRUE(store->removeMqttChannel("t1"));
    EXPECT_EQ(send(Json{{"Request", "getMqttTopicList"}})["Response"].size(), 2u);
}

TEST_F(MqttSettingsTest, RemoteClientsNeedAToken) {
    for (const char* name : {"getMqttConfig", "setMqttConfig", "getMqttTopicList"}) {
        Request request(Json{{"Request", name}}, "10.0.0.8");
        dispatcher().interpret_Request(request);
        EXPECT_EQ(request.get_response().value("StatusMessage", ""), "Invalid or missing token") << name;
        const std::string token = tokens.generate_token();
        Request withToken(Json{{"Request", name}, {"token", token}}, "192.168.5.7");
        dispatcher().interpret_Request(withToken);
        EXPECT_EQ(withToken.get_response()["Status"], "ok") << name;
    }
}

}  // namespace
}  // namespace orva
