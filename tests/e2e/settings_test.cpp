// The settings requests against the running service: reading without a login, checked changes
// applied 0.5 s after the reply, the restart through the program beside the executable, and the
// automatic-download settings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"

namespace orva::e2e {
namespace {

class SettingsRequests : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = freePort();
        ASSERT_NE(api_, 0);
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", api_}, {"wsPort", freePort()}, {"activeUI", false}}}};
        // The restart program beside the executable only leaves a mark.
        options.files = {{"restart", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/restart-ran\"\n"},
                         {"fakebin/sudo", "#!/bin/sh\nexec \"$@\"\n"}};
        options.executables = {"restart", "fakebin/sudo"};
        service_ = std::make_unique<Service>(options);
        // Not root: the restart goes through sudo, which the fake on PATH stands in for.
        if (::geteuid() != 0) {
            const char* path = std::getenv("PATH");
            service_->setEnvironment("PATH", (service_->folder() / "fakebin").string() + ":" + (path ? path : ""));
        }
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("OrvaLINK is ready!")) << service_->errors();
        const Json login = call({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
        token_ = login.value("Response", Json::object()).value("token", "");
        ASSERT_FALSE(token_.empty()) << login.dump();
    }
    void TearDown() override {
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    Json call(Json command) { return postJson(api_, command).json(); }
    Json request(const std::string& name, Json params) {
        return call({{"Request", name}, {"token", token_}, {"Params", std::move(params)}});
    }
    Json stored() const { return Json::parse(test::readAll(service_->folder() / "config.json")); }
    std::filesystem::path restartMark() const { return service_->folder() / "restart-ran"; }

    int api_ = 0;
    std::string token_;
    std::unique_ptr<Service> service_;
};

TEST_F(SettingsRequests, ReadingNeedsNoLoginChangingDoes) {
    const Json reply = call({{"Request", "getConfig"}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_EQ(reply["Response"]["app"]["tcpPort"], api_);
    EXPECT_EQ(reply["Response"]["ui"]["currentTab"], "thresholdViewTab");

    const Json refused = call({{"Request", "setConfig"}, {"Params", reply["Response"]}});
    EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token");
}

TEST_F(SettingsRequests, AUiChangeIsAppliedHalfASecondLaterWithoutARestart) {
    Json settings = call({{"Request", "getConfig"}})["Response"];
    settings["ui"]["darkMode"] = true;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(request("setConfig", settings)["Status"], "ok");
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["ui"]["darkMode"], false);
    ASSERT_TRUE(service_->waitForLog("Restart needed False", 5s)) << service_->log();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(stored()["ui"]["darkMode"], true);
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["ui"]["darkMode"], true);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(service_->running());
    EXPECT_FALSE(std::filesystem::exists(restartMark()));
}

TEST_F(SettingsRequests, AnAppChangeRestartsThroughTheProgramBesideTheExecutable) {
    Json settings = call({{"Request", "getConfig"}})["Response"];
    settings["app"]["echo"] = false;
    ASSERT_EQ(request("setConfig", settings)["Status"], "ok");
    const auto replied = std::chrono::steady_clock::now();
    const auto status = service_->waitExit(3s);
    ASSERT_TRUE(status) << service_->log();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - replied, 3s);
    EXPECT_EQ(stored()["app"]["echo"], false);
    for (int i = 0; i < 100 && !std::filesystem::exists(restartMark()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::readAll(restartMark()), "ran\n");
    const auto log = service_->log();
    EXPECT_NE(log.find("Restart needed True"), std::string::npos);
    EXPECT_NE(log.find("Restart requested"), std::string::npos);
}

TEST_F(SettingsRequests, ARefusedChangeLeavesTheFileByteForByte) {
    const std::string before = test::readAll(service_->folder() / "config.json");
    Json settings = call({{"Request", "getConfig"}})["Response"];
    settings["app"]["tcpPort"] = "abc";
    const Json reply = request("setConfig", settings);
    EXPECT_EQ(reply["StatusMessage"], "Wrong type of setting app.tcpPort: \"abc\"");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(test::readAll(service_->folder() / "config.json"), before);
    EXPECT_TRUE(service_->running());
}

TEST_F(SettingsRequests, TheAutomaticDownloadSettingsKeepOneUnitForm) {
    const Json reply = request("setAfdConfig", {{"storageLimit", 5}, {"storageLimitUnit", "MB"}, {"enabled", true}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    const Json afd = stored()["app"]["autoDownload"];
    EXPECT_EQ(afd["storageClearing"]["storage"]["unit"], "mb");
    EXPECT_EQ(afd["storageClearing"]["storage"]["value"], 5);
    EXPECT_EQ(afd["enabled"], true);
    EXPECT_EQ(call({{"Request", "getConfig"}})["Response"]["app"]["autoDownload"], afd);
    EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace orva::e2e
