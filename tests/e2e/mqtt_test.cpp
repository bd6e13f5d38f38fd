// MQTT publishing of the running service with a real broker: a topic added over HTTP reaches
// mosquitto_sub, comes back after a restart and stops when deleted; new broker settings restart
// the service through its restart program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/mosquitto_broker.hpp"

namespace orva::e2e {
namespace {

// The messages mosquitto_sub printed ("<topic> <payload>" lines) for `topic`.
std::vector<Json> printed(const std::filesystem::path& output, const std::string& topic) {
    std::vector<Json> out;
    std::istringstream in(test::readAll(output));
    for (std::string line; std::getline(in, line);) {
        // The space after the topic belongs to the match: without it "gw/status" would also accept
        // lines of a topic such as "gw/status2".
        if (line.rfind(topic + " ", 0) != 0) continue;
        // The file is read while mosquitto_sub is still writing it, so the last line may be
        // incomplete. A payload that does not parse is skipped and counted on a later read.
        try {
            out.push_back(Json::parse(line.substr(topic.size() + 1)));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// broker_ is declared first, so it is already running when SetUp needs its port, and it is
// destroyed after client_. service_ borrows from client_, as the service's folder does not exist
// before that object is made.
class MqttPublishing : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions options;
        options.config =
            Json{{"app", {{"mqtt", {{"host", "127.0.0.1"}, {"port", broker_.port()}, {"username", "gw"}}}}}};
        options.simDevices = Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "50001"}}});
        options.files = {{"restart", "#!/bin/sh\necho restarted > \"$(dirname \"$0\")/restart-called\"\n"}};
        options.executables = {"restart"};
        client_ = std::make_unique<LoggedInService>(options);
        service_ = &client_->service();
        subscriberOutput_ = service_->folder() / "mosquitto_sub.txt";
        // The subscriber is connected before the service starts, and the broker's log confirms the
        // subscription. A message published earlier than that would be lost to it and the counts
        // would be short.
        subscriber_ = test::spawnProgram(
            {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t", "gw/#", "-v"},
            subscriberOutput_);
        ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE")) << broker_.log();
        start();
    }
    void TearDown() override {
        test::stopProgram(subscriber_);
        // The broker settings test ends with the service already gone, so it is terminated here
        // only if it still runs.
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    // Used for the first start and again after a stop within a test. Both times it returns only
    // when the broker link is up and the meter is listed, so that published replies have a device
    // to report.
    void start() {
        ASSERT_TRUE(client_->start());
        ASSERT_TRUE(service_->waitForLog("Connected successfully")) << service_->log();
        // The meter is there once its link has drained its idle pipe (about 4 s, real time).
        ASSERT_TRUE(test::waitUntil([&] { return !request("getStatus", Json::object())["Response"].empty(); }, 20s))
            << service_->log();
    }
    Json request(const std::string& name, Json params) { return client_->request(name, std::move(params)); }
    // Counts from the start of the subscriber and rereads the file on each call. The number never
    // goes back to zero, so the tests compare it with an earlier count.
    std::size_t statusMessages() { return printed(subscriberOutput_, "gw/status").size(); }

    test::MosquittoBroker broker_;
    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
    std::filesystem::path subscriberOutput_;
    pid_t subscriber_ = -1;
};

TEST_F(MqttPublishing, ATopicAddedOverHttpReachesTheSubscriberAndSurvivesARestart) {
    const Json added =
        request("addMqttTopic",
                {{"Topic", "gw/status"}, {"Requests", Json::array({{{"Request", "getStatus"}, {"Interval", 500}}})}});
    ASSERT_EQ(added["Status"], "ok") << added.dump();
    // Two messages, not one: the request has to repeat, not just run once when the topic is added.
    ASSERT_TRUE(test::waitUntil([&] { return statusMessages() >= 2; }, 10s)) << service_->log();
    const Json first = printed(subscriberOutput_, "gw/status").front();
    EXPECT_EQ(first["Request"], "getStatus");
    EXPECT_EQ(first["Status"], "ok");
    EXPECT_EQ(first["Response"][0]["serial"], "50001");
    EXPECT_TRUE(first.contains("timestamp"));
    EXPECT_FALSE(first.contains("Echo"));

    const Json list = request("getMqttTopicList", Json::object());
    // Compared as text, so the order of the keys counts too: "Requests" comes before "Topic",
    // although the topic was added the other way round.
    EXPECT_EQ(list["Response"].dump(),
              R"([{"Requests":[{"Request":"getStatus","Interval":500}],"Topic":"gw/status"}])");
    // Topics are stored as top-level keys next to "version".
    const Json stored = Json::parse(test::readAll(service_->folder() / "mqttConfig.json"));
    EXPECT_EQ(stored["version"], "1.0.0");
    EXPECT_TRUE(stored.contains("gw/status"));

    EXPECT_EQ(service_->terminate(), 0);
    // Taken with the service stopped, as the baseline for the second run. Two more messages can
    // then come only from the stored topic, since nothing adds it again.
    const std::size_t beforeRestart = statusMessages();
    start();
    ASSERT_TRUE(test::waitUntil([&] { return statusMessages() >= beforeRestart + 2; }, 10s)) << service_->log();

    // Deleting takes the key "topic" in lower case, while adding takes "Topic".
    const Json deleted = request("deleteMqttTopic", {{"topic", "gw/status"}});
    EXPECT_EQ(deleted["Response"]["message"], "The topic has been deleted successfully") << deleted.dump();
    std::this_thread::sleep_for(700ms);  // a run in flight may still arrive
    // The baseline is read after the pause, so a late message is counted in it and does not fail
    // the comparison below.
    const std::size_t afterDelete = statusMessages();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(statusMessages(), afterDelete);
    EXPECT_EQ(request("deleteMqttTopic", {{"topic", "gw/status"}})["StatusMessage"], "Error delete topic");
}

TEST_F(MqttPublishing, NewBrokerSettingsAreStoredAndTheServiceRestarts) {
    // The port is sent as a string and must be stored as the number 8883. Names under .test are
    // reserved and do not resolve, so the settings have to be accepted without the broker being
    // reached.
    const Json reply =
        request("setMqttConfig", {{"host", "broker.elsewhere.test"}, {"port", "8883"}, {"password", "pw"}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    // The new host is readable straight after the reply. It has to be asked here, before the
    // service exits.
    EXPECT_EQ(request("getMqttConfig", Json::object())["Response"]["host"], "broker.elsewhere.test");
    // 0.5 s to the restart, 1 s more to the exit.
    EXPECT_TRUE(service_->waitExit(10s).has_value());
    const Json config = Json::parse(test::readAll(service_->folder() / "config.json"));
    EXPECT_EQ(config["app"]["mqtt"]["port"], 8883);
    // The password is kept in a file of its own, as plain text without a line break.
    EXPECT_EQ(test::readAll(service_->folder() / "mqttp"), "pw");
    if (::geteuid() == 0) {
        // As root the restart program runs directly (otherwise through sudo).
        EXPECT_TRUE(
            test::waitUntil([&] { return std::filesystem::exists(service_->folder() / "restart-called"); }, 5s));
    }
    // The quotes make this a search for the password as JSON would print it, so that the same two
    // letters in other text do not count.
    EXPECT_EQ(service_->log().find("\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace orva::e2e
