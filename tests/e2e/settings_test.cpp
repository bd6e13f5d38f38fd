// The settings requests against the running service: reading without a login, checked changes
// applied 0.5 s after the reply, the restart through the restart program beside the executable
// (the service answers again on its port with the new settings in force), and the
// automatic-download settings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/mosquitto_broker.hpp"

namespace orva::e2e {
namespace {

// The members are public because the functions in RestartCase, which are not part of the class,
// call them on the fixture. Each test starts with a running service in its own folder.
class SettingsRequests : public ::testing::Test {
public:
    void SetUp() override {
        ServiceOptions options;
        // Like sudo, the fake runs the program as a child of its own.
        options.files = {{"fakebin/sudo", "#!/bin/sh\n\"$@\"\n"}};
        options.executables = {"fakebin/sudo"};
        client_ = std::make_unique<LoggedInService>(options);
        api_ = client_->apiPort();
        ASSERT_NE(api_, 0);
        service_ = &client_->service();
        // Not root: the restart goes through sudo, which the fake on PATH stands in for.
        if (::geteuid() != 0) {
            const char* path = std::getenv("PATH");
            // The fake's folder goes in front so that it is found before a real sudo, and the old
            // PATH stays behind it for the shell's other programs. This has to happen before
            // start(), since the environment is handed over when the process is launched.
            service_->setEnvironment("PATH", (service_->folder() / "fakebin").string() + ":" + (path ? path : ""));
        }
        ASSERT_TRUE(client_->start());
    }
    // Needed only after a restart: following start() the requests that require a token already
    // succeed.
    void logIn() { ASSERT_TRUE(client_->logIn()); }
    void TearDown() override {
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    // Sends the command as it stands, without adding a token, which makes it the way to test
    // access without a login; request() goes through the login.
    Json call(const Json& command) { return client_->call(command); }
    Json request(const std::string& name, Json params) { return client_->request(name, std::move(params)); }
    // Reads the file on disk. getConfig shows the values in force instead, and the tests compare
    // the two.
    Json stored() const { return Json::parse(test::readAll(service_->folder() / "config.json")); }
    std::string restartLog() const { return test::readAll(service_->folder() / "logs" / "restart.log"); }

    int api_ = 0;
    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
};

TEST_F(SettingsRequests, ReadingNeedsNoLoginChangingDoes) {
    const Json reply = call({{"Request", "getConfig"}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_EQ(reply["Response"]["app"]["tcpPort"], api_);
    EXPECT_EQ(reply["Response"]["ui"]["currentTab"], "thresholdViewTab");

    // The settings are sent back unchanged, so the missing token is the one reason left for a
    // refusal.
    const Json refused = call({{"Request", "setConfig"}, {"Params", reply["Response"]}});
    EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token");
}

TEST_F(SettingsRequests, AUiChangeIsAppliedHalfASecondLaterWithoutARestart) {
    // The complete settings are fetched and sent back with one value altered, so the service sees
    // a difference in "ui" alone.
    Json settings = call({{"Request", "getConfig"}})["Response"];
    settings["ui"]["darkMode"] = true;
    // Taken before the request is sent, so the time measured below covers at least the whole
    // delay, however slow the reply is.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(request("setConfig", settings)["Status"], "ok");
    // Accepted but not yet applied: the old value must still be reported. This has to be asked
    // within the half second after the reply.
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["ui"]["darkMode"], false);
    ASSERT_TRUE(service_->waitForLog("Restart needed False", 5s)) << service_->log();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(stored()["ui"]["darkMode"], true);
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["ui"]["darkMode"], true);
    // Leaves time for an unwanted restart to show itself before its absence is checked in the
    // process, the service's log and the restart log.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(service_->running());
    EXPECT_EQ(service_->log().find("Restart requested"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(service_->folder() / "logs" / "restart.log"));
}

// A change that restarts the service, and what shows the new settings in force afterwards.
struct RestartCase {
    const char* name;
    // Makes the change and returns the service's reply, which the test requires to be "ok".
    std::function<Json(SettingsRequests&, test::MosquittoBroker&)> change;
    // Runs after the restart and a fresh login, and makes its own checks against the new process.
    std::function<void(SettingsRequests&, test::MosquittoBroker&)> inForce;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would print the bytes of the struct.
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class SettingsRestart : public SettingsRequests, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SettingsRestart, TheServiceAnswersAgainOnItsPortWithTheNewSettings) {
    // Started for both cases although only "MqttBroker" uses it, and kept to the end of the test
    // so that the restarted service can connect to it.
    test::MosquittoBroker broker;
    // Confirms the starting state: "Echo" is present, so its absence after the "AppSection" change
    // means something.
    ASSERT_TRUE(call({{"Request", "getConfig"}}).contains("Echo"));
    const Json reply = GetParam().change(*this, broker);
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    const auto replied = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->followRestart(20s)) << service_->log() << restartLog();
    // One limit of 20 s covers both waits: if following the restart took 6 s, 14 s remain here for
    // the port to answer.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            try {
                return postJson(api_, {{"Request", "getVersion"}}).status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(20s - (std::chrono::steady_clock::now() - replied))))
        << service_->output() << restartLog();
    // Exactly one: the old process must be gone and the restart must not have launched two.
    EXPECT_EQ(service_->copiesRunning().size(), 1u);
    // Tokens live in memory only: the old one is gone with the old service.
    EXPECT_EQ(request("getMqttConfig", Json::object())["StatusMessage"], "Invalid or missing token");
    logIn();
    GetParam().inForce(*this, broker);
    const auto log = restartLog();
    EXPECT_NE(log.find("The service ended after"), std::string::npos) << log;
    EXPECT_NE(log.find("The service runs again"), std::string::npos) << log;
    EXPECT_EQ(service_->log().find("failed to launch restart helper"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SettingsRestart,
    ::testing::Values(RestartCase{"AppSection",
                                  [](SettingsRequests& t, test::MosquittoBroker&) {
                                      Json settings = t.call({{"Request", "getConfig"}})["Response"];
                                      settings["app"]["echo"] = false;
                                      return t.request("setConfig", settings);
                                  },
                                  [](SettingsRequests& t, test::MosquittoBroker&) {
                                      // Checks both sides: the value is in the file, and the
                                      // replies of the new process follow it.
                                      EXPECT_EQ(t.stored()["app"]["echo"], false);
                                      EXPECT_FALSE(t.call({{"Request", "getConfig"}}).contains("Echo"));
                                  }},
                      RestartCase{"MqttBroker",
                                  [](SettingsRequests& t, test::MosquittoBroker& broker) {
                                      return t.request(
                                          "setMqttConfig",
                                          {{"host", "127.0.0.1"}, {"port", broker.port()}, {"username", "restarted"}});
                                  },
                                  [](SettingsRequests& t, test::MosquittoBroker& broker) {
                                      EXPECT_EQ(t.request("getMqttConfig", Json::object())["Response"]["host"],
                                                "127.0.0.1");
                                      // The broker logs the user name of a client that connects,
                                      // so this shows the restarted service really used the new
                                      // settings and did not merely store them.
                                      EXPECT_TRUE(broker.waitForLog("u'restarted'", 10s)) << broker.log();
                                  }}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsRequests, ARefusedChangeLeavesTheFileByteForByte) {
    const std::string before = test::readAll(service_->folder() / "config.json");
    Json settings = call({{"Request", "getConfig"}})["Response"];
    settings["app"]["tcpPort"] = "abc";
    const Json reply = request("setConfig", settings);
    EXPECT_EQ(reply["StatusMessage"], "Wrong type of setting app.tcpPort: \"abc\"");
    // Longer than the 0.5 s after which an accepted change is applied, so a refused one that was
    // scheduled anyway would have reached the file by now.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(test::readAll(service_->folder() / "config.json"), before);
    EXPECT_TRUE(service_->running());
}

TEST_F(SettingsRequests, TheAutomaticDownloadSettingsKeepOneUnitForm) {
    // The unit is sent as "MB" and must be stored as "mb", so that readers of the settings meet a
    // single form.
    const Json reply = request("setAfdConfig", {{"storageLimit", 5}, {"storageLimitUnit", "MB"}, {"enabled", true}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    // Read straight after the reply: unlike a setConfig change, this one must already be in the
    // file by then.
    const Json afd = stored()["app"]["autoDownload"];
    EXPECT_EQ(afd["storageClearing"]["storage"]["unit"], "mb");
    EXPECT_EQ(afd["storageClearing"]["storage"]["value"], 5);
    EXPECT_EQ(afd["enabled"], true);
    // The block in force must equal the stored one as a whole, so a field changed on one side only
    // would show.
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["app"]["autoDownload"], afd);
    EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace orva::e2e
