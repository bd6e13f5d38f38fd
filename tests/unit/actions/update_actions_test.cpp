/*
 * Runs the update requests through a real dispatcher and action table, against a local HTTPS stub
 * that serves a manifest and a zipped package. A test calls send() and reads the parsed reply; the
 * end of a download comes separately, as an event whose handler counts it under a mutex. An
 * install needs a finished download, so the tests that install first send "downloadUpdate" and
 * wait for that event. The end of the service is observed through the finish manager and does not
 * end the test process.
 */
#include "actions/update_actions.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>

#include "actions/action_table.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/command_runner.hpp"
#include "core/constants.hpp"
#include "core/event_manager.hpp"
#include "core/finish_program_manager.hpp"
#include "remote/update_installer.hpp"
#include "unit/remote/update_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kManifest = std::string(test::kUpdatePath) + "/update.json";
const std::string kRemote = "10.0.0.7";
constexpr const char* kGeneric = "An unhandled error occurred during execution. Please try again!";

// SHA-256 as lowercase hex, high half of each byte first: the byte 0xAF becomes "af". The digest
// has 32 bytes, so the result has 64 characters.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The update requests as the service's table builds them, against the local HTTPS stub.
class UpdateRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        test::writeText(bin / "sudo", "#!/bin/sh\nexit 0\n");
        fs::permissions(bin / "sudo", fs::perms(0755));
        stub.set(kPackage, package);
        offer("1.1.0");
        // The count changes under the mutex, so waitForDownload() cannot miss the notification
        // between its check and its sleep.
        events.register_(EventName::DOWNLOAD_FINISH, [this](const Json&) {
            std::lock_guard lock(mutex);
            ++finished;
            changed.notify_all();
        });
        events.register_(EventName::UPDATE_START, [this](const Json& payload) {
            std::lock_guard lock(mutex);
            updateStarts.push_back(payload);
        });
        ActionContext context;
        context.passwordPath = home / "password";
        context.defaultPassword = "Pass-Word1";
        context.eventManager = &events;
        context.tokens = &tokens;
        // The setup is given 1.0.0, below the 1.1.0 offered above, so the default manifest counts
        // as an update.
        context.updates = std::make_shared<UpdateSetup>(test::stubSetup(stub, folder, "1.0.0"));
        auto installer = std::make_shared<UpdateInstallerOptions>();
        installer->finish = &finish;
        installer->runner = &runner;
        installer->searchPath = bin.string();
        installer->destination = home / "opt";
        // Short enough for a 5 s wait to see the exit, and for a 500 ms wait without one to mean
        // that none was started.
        installer->exitDelay = 200ms;
        context.installer = installer;
        dispatcher = std::make_unique<InterpretInterface>(buildActionTable(context), DispatcherOptions{true, &tokens});
    }

    // updaterHash covers the updater script inside the zip, not the zip itself. Another call puts
    // a manifest with a different version in place of the first.
    void offer(const std::string& version) {
        Json entry = {{"url", stub.baseUrl() + kPackage}, {"updaterHash", sha256Of(updater)}};
        stub.set(kManifest, test::manifestFor(version, entry).dump());
    }
    // The envelope of a request from `client` (a WebSocket client when `websocket`).
    Json send(const std::string& name, bool websocket = true, const std::string& client = kRemote) {
        Request request(Json{{"Request", name}, {"Params", {{"ignored", 1}}}}, client, websocket);
        // The dispatcher leaves its answer in the request object, so the reply is read back from
        // there.
        dispatcher->interpret_Request(request);
        return Json::parse(request.get_response_to_send());
    }
    // The predicate also covers an event that came before the call. The count is never reset, so
    // this serves one download per test; after 60 s it returns without failing, and the checks
    // that follow show the missing download.
    void waitForDownload() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [this] { return finished > 0; });
    }

    // Declaration order matters from here on: package is built from updater, folder and bin from
    // home, and finish takes runner. The dispatcher comes after the managers its context points
    // at, so it is destroyed before them.
    const std::string kPackage = "/packages/p.zip";
    const std::string updater = "#!/bin/sh\nexit 0\n";
    const std::string package = test::makeZip({{"updater", updater}});
    test::HttpsStub stub;
    test::TempDir home{"orva-update-requests"};
    fs::path folder = home / "update";
    fs::path bin = home / "bin";
    EventManager events;
    TokenManager tokens;
    PosixCommandRunner runner;
    FinishProgramManager finish{RestartPlatform{}, runner, [](std::chrono::milliseconds) {}, logger()};
    std::unique_ptr<InterpretInterface> dispatcher;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::vector<Json> updateStarts;
};

TEST_F(UpdateRequestsTest, VersionNeedsNoTokenAndTheOthersDo) {
    const Json version = send("getVersion", false);
    EXPECT_EQ(version["Status"], "ok");
    EXPECT_EQ(version["Response"], (Json{{"version", orvalinkVersion()}}));
    for (const char* name : {"checkUpdate", "downloadUpdate", "installUpdate"}) {
        const Json refused = send(name, false);
        EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token") << name;
        EXPECT_FALSE(refused.contains("Response")) << name;
    }
    // No request to the stub and no zip on disk show that the refusal came before the action did
    // any work.
    EXPECT_EQ(stub.hits(test::kUpdatePath + std::string("/criticalVersions.txt")), 0);
    EXPECT_FALSE(fs::exists(folder / "update.zip"));
}

TEST_F(UpdateRequestsTest, CheckThenDownloadReportTheOneDownloadersState) {
    Json check = send("checkUpdate");
    EXPECT_EQ(check["Status"], "ok");
    // Comparing the dumped text fixes the order of the members too.
    EXPECT_EQ(check["Response"].dump(),
              R"({"available":true,"date":"2024-05-01","changelog":"Fixes","version":"1.1.0","critical":false,)"
              R"("serverReached":true,"downloaded":false})");
    EXPECT_EQ(send("downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
    waitForDownload();
    EXPECT_EQ(send("checkUpdate")["Response"]["downloaded"], true);
    EXPECT_EQ(send("downloadUpdate")["Response"], (Json{{"status", "downloaded"}}));
    // The second "downloadUpdate" was answered from the finished state, so the package was fetched
    // just once.
    EXPECT_EQ(stub.hits(kPackage), 1);
}

// Said to be no answer, not the latest version.
TEST_F(UpdateRequestsTest, AnUnreachableServerIsNoUpdateAndSaysSo) {
    stub.stop();
    const Json check = send("checkUpdate");
    EXPECT_EQ(check["Status"], "ok");
    EXPECT_EQ(check["Response"], (Json{{"available", false}, {"serverReached", false}, {"downloaded", false}}));
}

TEST_F(UpdateRequestsTest, AnOfferedVersionThatIsNoVersionIsAnError) {
    offer("1.2-beta");
    EXPECT_EQ(send("checkUpdate")["StatusMessage"], kGeneric);
}

TEST_F(UpdateRequestsTest, DownloadWithoutItsFolderIsAnError) {
    // The stub still serves everything, so the missing folder alone causes both errors.
    fs::remove_all(folder);
    EXPECT_EQ(send("downloadUpdate")["StatusMessage"], kGeneric);
    EXPECT_EQ(send("installUpdate")["StatusMessage"], kGeneric);
}

TEST_F(UpdateRequestsTest, InstallAnswersUpdatingAnnouncesItAndEndsTheService) {
    send("downloadUpdate");
    waitForDownload();
    const Json answer = send("installUpdate");
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_EQ(answer["Response"], (Json{{"status", "updating"}}));
    const Json again = send("installUpdate");
    EXPECT_EQ(again["StatusMessage"], "An update installation is already under way");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(updateStarts.size(), 1u);
        // The event carries the reply as serialised text, not as an object, so it is parsed again
        // and must equal the whole envelope, Request and Status included.
        ASSERT_TRUE(updateStarts[0].is_string());
        EXPECT_EQ(Json::parse(updateStarts[0].get<std::string>()), answer);
    }
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateRequestsTest, InstallRefusalsReachTheClientAsTheyStand) {
    EXPECT_EQ(send("installUpdate")["StatusMessage"], "The downloaded package is not the offered version");
    send("downloadUpdate");
    waitForDownload();
    // Replaces the unpacked updater, whose hash then differs from the manifest's updaterHash.
    test::writeText(folder / "updater", "changed");
    EXPECT_EQ(send("installUpdate")["StatusMessage"], kGeneric) << "a checksum error is logged, not shown";
    EXPECT_FALSE(finish.waitForExit(500ms));
}

// With no update setup in the context, the three update rows are left out of the table instead of
// being built and failing when called.
TEST(UpdateRequestRows, WithoutAnUpdateSetupOnlyTheVersionIsBuilt) {
    ActionContext context;
    context.passwordPath = "/nonexistent/password";
    InterpretInterface dispatcher(buildActionTable(context));
    EXPECT_TRUE(dispatcher.Actions().contains("getVersion"));
    for (const char* name : {"checkUpdate", "downloadUpdate", "installUpdate"})
        EXPECT_FALSE(dispatcher.Actions().contains(name)) << name;
}

}  // namespace
}  // namespace orva
