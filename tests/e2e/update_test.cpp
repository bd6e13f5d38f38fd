// The self-update against a local HTTPS update server: the version request, the update check at
// start-up and on admission, the download with its broadcasts, and the installation that starts
// the updater and ends the service.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>

#include <cstdlib>
#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/https_stub.hpp"
#include "support/zip_maker.hpp"

namespace orva::e2e {
namespace {

namespace fs = std::filesystem;

// Lowercase hex, two digits a byte with the high half first: a byte of 0x0a becomes "0a", so a
// SHA-256 digest comes out as 64 characters.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

class SelfUpdate : public ::testing::Test {
protected:
    // The stub's routes are filled before the service starts, because the service already asks for
    // the manifest at start-up. A failed assertion at the end keeps the test body from running.
    void SetUp() override {
        fs::create_directories(bin.path() / "bin");
        // Records its arguments, then runs them as sudo would.
        test::writeText(bin / "bin/sudo",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "sudo.args").string() + "'\nexec \"$@\"\n");
        ::chmod((bin / "bin/sudo").c_str(), 0755);
        const std::string package = test::makeZip({{"updater", updater}});
        stub.set("/packages/orvalink-9.9.0.zip", package);
        // The hash is that of the unpacked updater script, not of the zip around it.
        Json entry = {{"url", stub.baseUrl() + "/packages/orvalink-9.9.0.zip"}, {"updaterHash", sha256Of(updater)}};
        // Both architectures point at the same package, so the test runs alike on x64 and arm64.
        Json manifest = {{"version", "9.9.0"},
                         {"date", "2030-01-02"},
                         {"notes", "New"},
                         {"platforms", {{"linux", {{"x64", entry}, {"arm64", entry}}}}}};
        stub.set("/downloads/orvalink/update.json", manifest.dump());
        // With this list served, the test expects the start-up line about an important update and
        // "critical":true in the pushed check.
        stub.set("/downloads/orvalink/criticalVersions.txt", "0.0.1\n1.0.0\n");

        api = freePort();
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", freePort()}, {"activeUI", false}}}};
        // This file points the service at the stub instead of a public server, and names the CA
        // file that goes with the stub's HTTPS address.
        options.files = {
            {"sim-update.json",
             Json{{"url", stub.baseUrl() + "/downloads/orvalink"}, {"caFile", stub.caFile().string()}}.dump()}};
        const char* path = std::getenv("PATH");
        // The folder with the recording sudo comes first, so a lookup through PATH finds it before
        // the system's own. The rest of PATH stays, since the scripts need printf and dirname.
        options.environment = {{"PATH", (bin / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"KD72_SERIAL", ""}};
        service = std::make_unique<Service>(options);
        // The WebSocket port was drawn inside the config literal, so it is read back from there
        // for the clients.
        ws = std::stoi(std::string(options.config->at("app").at("wsPort").dump()));
        service->start();
        ASSERT_TRUE(service->waitForOutput("OrvaLINK is ready!")) << service->errors();
    }

    // The next message that `match` accepts. Others are kept for later calls: a broadcast may
    // come before the answer of the request that caused it. A read that times out leaves the
    // client unusable, so each read waits for the whole time left.
    template <class Match>
    std::optional<Json> next(WebSocketClient& client, Match match, std::chrono::milliseconds limit = 15s) {
        // Kept messages are tried first, oldest first, and a match is taken out so that no later
        // call sees it again.
        for (auto it = skipped.begin(); it != skipped.end(); ++it) {
            if (match(*it)) {
                Json found = std::move(*it);
                skipped.erase(it);
                return found;
            }
        }
        // The limit covers the whole call: every unwanted message leaves less time for the next
        // read.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto message = client.receive(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!message) return std::nullopt;
            // An envelope may arrive as a JSON string holding the real text, which is parsed once
            // more here.
            if (message && message->is_string()) {
                try {
                    message = Json::parse(message->get<std::string>());
                } catch (const std::exception&) {
                    continue;  // a text that is no envelope
                }
            }
            // The matchers look up keys with value(), which throws on anything but an object, so
            // other JSON is dropped here and not kept.
            if (!message->is_object()) continue;
            if (match(*message)) return message;
            skipped.push_back(std::move(*message));
        }
        return std::nullopt;
    }

    // Messages that next() read but its caller did not want, in order of arrival.
    std::deque<Json> skipped;

    // The stub and the folder are declared before the service, so they are destroyed after it and
    // outlive the process that uses them.
    test::HttpsStub stub;
    test::TempDir bin{"orva-e2e-update"};
    // The script writes its arguments beside itself, one a line, which shows both that it ran and
    // from which folder.
    const std::string updater = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/updater.args\"\n";
    int api = 0;
    int ws = 0;
    std::unique_ptr<Service> service;
};

// An update server that cannot be reached (a closed port) is said to be so, at start-up and in
// "checkUpdate": before, both read as the latest version. One that answers an error page or a
// manifest that is no JSON object is said to have answered what could not be read, not to be
// out of reach.
TEST(UpdateServerWithoutManifest, StartUpAndCheckSayWhyInsteadOfTheLatestVersion) {
    struct Case {
        const char* name;
        std::optional<test::StubRoute> manifest;  // none: a closed port
        const char* line;
        Json check;
    };
    // Shared by the two cases where a server answers. "manifestRead" appears only here: when
    // nothing answers, the expected object has no such field.
    const Json unreadable = {
        {"available", false}, {"serverReached", true}, {"manifestRead", false}, {"downloaded", false}};
    const Case cases[] = {
        {"out of reach",
         std::nullopt,
         "Could not reach the update server",
         {{"available", false}, {"serverReached", false}, {"downloaded", false}}},
        {"an error page", test::StubRoute{502, "<html><body>Bad gateway</body></html>", {}, {}, {}, {}},
         "The update server's answer could not be read", unreadable},
        {"a manifest that is no object", test::StubRoute{200, "[\"9.9.0\"]", {}, {}, {}, {}},
         "The update server's answer could not be read", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsStub stub;
        // Starts as the out-of-reach case, a port on which this test starts no server. Cases with
        // a route replace it by the stub's address below.
        Json source = {{"url", "https://127.0.0.1:" + std::to_string(freePort()) + "/downloads/orvalink"}};
        if (c.manifest) {
            stub.set("/downloads/orvalink/update.json", *c.manifest);
            source = {{"url", stub.baseUrl() + "/downloads/orvalink"}, {"caFile", stub.caFile().string()}};
        }
        const int api = freePort();
        ServiceOptions options;
        options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", freePort()}, {"activeUI", false}}}};
        options.files = {{"sim-update.json", source.dump()}};
        Service service(options);
        service.start();
        ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
        // The added line break ties the match to the end of the line, so a longer message with the
        // same beginning does not pass.
        EXPECT_NE(service.output().find(std::string(c.line) + "\n"), std::string::npos) << service.output();
        EXPECT_EQ(service.output().find("You have the latest app version"), std::string::npos);
        const Json login = postJson(api, {{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}}).json();
        // The defaults turn a refused login into an empty token, so the assertion below can print
        // the answer instead of a lookup throwing.
        const std::string token = login.value("Response", Json::object()).value("token", "");
        ASSERT_FALSE(token.empty()) << login.dump();
        const Json check = postJson(api, {{"Request", "checkUpdate"}, {"token", token}}).json();
        EXPECT_EQ(check["Status"], "ok") << check.dump();
        // Whole objects are compared, so a missing field fails the test and so does an extra one.
        EXPECT_EQ(check["Response"], c.check);
        EXPECT_EQ(service.terminate(), 0);
    }
}

TEST_F(SelfUpdate, CheckDownloadAndInstallEndTheService) {
    EXPECT_TRUE(service->waitForOutput("Important update available"));

    const Json version = postJson(api, {{"Request", "getVersion"}}).json();
    EXPECT_EQ(version["Status"], "ok");
    const std::string release = test::readAll(fs::path(ORVA_E2E_ASSETS) / "version");
    // rfind from position 0 is a prefix test: the reported version may go on after the release
    // text.
    EXPECT_EQ(version["Response"]["version"].get<std::string>().rfind(release, 0), 0u) << version;
    // All three update requests need a token; without one they must be refused before they do
    // anything.
    for (const char* name : {"checkUpdate", "downloadUpdate", "installUpdate"}) {
        const Json refused = postJson(api, {{"Request", name}}).json();
        EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token") << name;
    }

    WebSocketClient client(ws);
    client.send({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
    // The client asks only for a login; the update check comes unasked. The login's own answer
    // goes to the skipped messages.
    const auto pushed = next(client, [](const Json& m) { return m.value("Request", "") == "checkUpdate"; });
    ASSERT_TRUE(pushed) << service->log();
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ((*pushed)["Response"].dump(),
              R"({"available":true,"date":"2030-01-02","changelog":"New","version":"9.9.0","critical":true,)"
              R"("serverReached":true,"downloaded":false})");

    // A channel makes the client a subscriber of the broadcasts.
    client.send({{"Channel", "ui"}, {"Requests", Json::array({{{"Request", "getVersion"}, {"Interval", 100000}}})}});
    client.send({{"Request", "downloadUpdate"}});
    // Answer and broadcasts carry the same request name; only the answer has a "Status", which
    // tells them apart whichever comes first.
    const auto answer =
        next(client, [](const Json& m) { return m.value("Request", "") == "downloadUpdate" && m.contains("Status"); });
    ASSERT_TRUE(answer) << service->log();
    EXPECT_EQ((*answer)["Response"], (Json{{"status", "downloading"}}));
    const auto broadcast = [](const char* status) {
        return [status](const Json& m) {
            return !m.contains("Status") && m.value("Request", "") == "downloadUpdate" &&
                   m["Response"]["status"] == status;
        };
    };
    EXPECT_TRUE(next(client, broadcast("downloading")));
    // Asserted, not just expected, because the installation below needs the finished download.
    ASSERT_TRUE(next(client, broadcast("downloaded"))) << service->log();
    EXPECT_EQ(test::readAll(service->updateFolder() / "version"), "9.9.0");

    client.send({{"Request", "installUpdate"}});
    const auto updating = next(client, [](const Json& m) { return m.value("Request", "") == "installUpdate"; });
    ASSERT_TRUE(updating) << service->log();
    EXPECT_EQ((*updating)["Response"], (Json{{"status", "updating"}})) << *updating;
    // The service must end by itself with code 0; the test sends it no signal.
    EXPECT_EQ(service->waitExit(10s), 0) << service->log();

    // The expected argument is the resolved path, so a symbolic link in the temporary folder's
    // path makes no difference.
    const std::string dest = fs::canonical(service->folder()).string();
    // One line and nothing after it: the updater got exactly one argument, the folder to install
    // into.
    EXPECT_EQ(test::readAll(service->updateFolder() / "updater.args"), dest + "\n");
    // Only a run without root is expected to go through sudo, whose first argument is then the
    // updater itself.
    if (::geteuid() != 0) {
        EXPECT_EQ(test::readAll(bin / "sudo.args"),
                  (service->updateFolder() / "updater").string() + "\n" + dest + "\n");
    }
    // One download serves both steps: installing must not fetch the package again.
    EXPECT_EQ(stub.hits("/packages/orvalink-9.9.0.zip"), 1);
}

}  // namespace
}  // namespace orva::e2e
