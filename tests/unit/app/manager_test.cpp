/*
 * Runs Manager against fakes that write service calls and notices into vectors, so the tests can
 * compare whole sequences rather than single effects. ManagerTest writes a settings file, loads it
 * into a Config and builds the Manager, whose constructor already performs the start-up, so the
 * recorded calls are complete when start() returns. Tests of later behaviour clear the vectors
 * first, then trigger bus events or ask for a log download. Ports are picked at run time, so the
 * expected texts are built from the chosen numbers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/manager.hpp"
#include "app/notifiers.hpp"
#include "core/constants.hpp"
#include "core/helpers.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace orva {
namespace {

using orva::test::readAll;
using orva::test::TempDir;

// Each recorded call becomes one text with its argument, for example "api 8000", which lets a
// single vector comparison check order, arguments and the absence of extra calls together.
class RecordingServices : public ManagedServices {
public:
    std::vector<std::string> calls;
    std::optional<std::string> webUiAddress = "http://10.1.2.3:80";
    bool mqttFails = false;
    std::string validToken = "good";

    // Records the API port alone; the second argument plays no part in these tests. An empty
    // webUiAddress makes the manager see a web UI without an address.
    std::optional<std::string> runWebUi(int apiPort, const std::string&) override {
        calls.push_back("webUi " + std::to_string(apiPort));
        return webUiAddress;
    }
    void setManagerInitialized() override { calls.push_back("initialized"); }
    void startLastValueStore() override { calls.push_back("lastValues"); }
    void handEventBusToDownloader(EventManager&) override { calls.push_back("downloaderBus"); }
    void createDispatcher(EventManager&) override { calls.push_back("dispatcher"); }
    void startApiServer(int port) override { calls.push_back("api " + std::to_string(port)); }
    void startWebSocketServer(int port) override { calls.push_back("websocket " + std::to_string(port)); }
    void reloadUi() override { calls.push_back("reloadUi"); }
    void sendTokenInvalid() override { calls.push_back("tokenInvalid"); }
    void sendAll(const Json& m) override { calls.push_back("sendAll " + m.dump()); }
    void sendDownloadStatus(const Json& p) override { calls.push_back("status " + p.dump()); }
    // The call is recorded before the throw, so a test can still see that a failing start was
    // attempted and in which mode.
    void startMqtt(bool withBroker) override {
        calls.push_back(withBroker ? "mqtt broker" : "mqtt requests only");
        if (mqttFails) throw std::runtime_error("no broker");
    }
    // The returned text comes back as a notice just before the ready message, which ties this call
    // to what the notifier shows.
    std::string updateStatusMessage() override {
        calls.push_back("update");
        return "Unable to check for updates";
    }
    // Does not record itself, so a token check leaves the call sequence unchanged.
    bool validateToken(const std::string& token) override { return token == validToken; }
    // The same host as in webUiAddress. The download test uses this address as a client that
    // counts as local.
    std::string localAddress() override { return "10.1.2.3"; }
};

class RecordingNotifier : public NotifierInterface {
public:
    std::vector<std::string> messages;
    void addMessage(std::string_view m) override { messages.emplace_back(m); }
};

class ManagerTest : public ::testing::Test {
protected:
    // log_ opens its directory below dir_, so dir_ has to stay declared before log_: members are
    // built in declaration order, whatever the initializer list says.
    ManagerTest() : log_(dir_ / "logs") {}

    // Puts the given object under "app" and writes config.json before Config is built on that
    // path. The other two paths are only named here, not created.
    std::unique_ptr<Config> settings(const Json& app) {
        Json file = {{"app", app}};
        test::writeText(dir_ / "config.json", file.dump());
        return std::make_unique<Config>(
            Config::Files{dir_ / "config.json", dir_ / "m.json", dir_ / "w.json"}, makeDefaultConfig(dir_.path()),
            [] {}, log_);
    }
    // Replaces config_ on each call, and the Manager is built on *config_, so a test that calls
    // this again should first let go of the Manager it got before.
    std::unique_ptr<Manager> start(const Json& app, bool alwaysToken = true) {
        config_ = settings(app);
        return std::make_unique<Manager>(
            notifier_, services_, *config_, alwaysToken,
            [this](std::chrono::milliseconds d) { services_.calls.push_back("pause " + std::to_string(d.count())); },
            log_);
    }

    // Members are destroyed in reverse order: config_ goes first and the directory last, after the
    // logger that writes into it.
    TempDir dir_;
    LoggerClass log_;
    RecordingServices services_;
    RecordingNotifier notifier_;
    std::unique_ptr<Config> config_;
};

TEST_F(ManagerTest, StartsTheServicesInOrderWithTheirMessages) {
    const int api = test::freeLoopbackPort();
    const int ws = test::freeLoopbackPort();
    auto manager = start({{"tcpPort", api}, {"wsPort", ws}});
    // The web UI comes first yet already receives the API port, so that port is settled before any
    // server starts. "initialized" comes last, after the update check.
    EXPECT_EQ(services_.calls,
              (std::vector<std::string>{"webUi " + std::to_string(api), "lastValues", "downloaderBus", "dispatcher",
                                        "api " + std::to_string(api), "websocket " + std::to_string(ws), "mqtt broker",
                                        "pause 1500", "update", "initialized"}));
    // Notices follow the same order as the calls. The address shown is the one runWebUi returned,
    // not one the manager builds itself.
    EXPECT_EQ(notifier_.messages,
              (std::vector<std::string>{"OrvaLINK is starting...", "OrvaLINK version: " + orvalinkVersion(),
                                        "OrvaLINK's UI is available at address: http://10.1.2.3:80",
                                        "TCP port: " + std::to_string(api), "WebSocket Port: " + std::to_string(ws),
                                        "Unable to check for updates", "OrvaLINK is ready!"}));
    EXPECT_EQ(manager->tcp_port(), api);
    EXPECT_EQ(manager->wsPort(), ws);
    EXPECT_EQ(manager->flaskAddress(), "http://10.1.2.3:80");
}

TEST_F(ManagerTest, BusSubscriptionsReachTheWebSocketNotices) {
    auto manager = start({{"tcpPort", test::freeLoopbackPort()}, {"wsPort", test::freeLoopbackPort()}});
    // Drops the start-up calls, so that what remains comes from the events below.
    services_.calls.clear();
    auto& bus = manager->eventManager();
    bus.trigger(EventName::SET_CONFIG);
    bus.trigger(EventName::NEW_PASSWORD);
    // The nested braces make a JSON object, so {{"m", 1}} is dumped as {"m":1} in the expected
    // text.
    bus.trigger(EventName::DOWNLOAD_FINISH, {{"m", 1}});
    bus.trigger(EventName::DOWNLOAD_START, {{"m", 2}});
    bus.trigger(EventName::UPDATE_START, {{"m", 3}});
    bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS, {{"file", "A"}});
    bus.trigger(EventName::UPDATE_AVAILABLE);
    // Seven events give six calls: UPDATE_AVAILABLE adds none. The two download events and
    // UPDATE_START share sendAll, while the progress event goes through sendDownloadStatus.
    EXPECT_EQ(services_.calls,
              (std::vector<std::string>{"reloadUi", "tokenInvalid", "sendAll {\"m\":1}", "sendAll {\"m\":2}",
                                        "sendAll {\"m\":3}", "status {\"file\":\"A\"}"}));
}

// With the UI and the WebSocket off, their start calls disappear. MQTT is different: switching it
// off still calls startMqtt, but with false, so the entry reads "mqtt requests only".
TEST_F(ManagerTest, SwitchedOffServices) {
    services_.webUiAddress = std::nullopt;
    const int api = test::freeLoopbackPort();
    auto manager = start({{"tcpPort", api}, {"activeUI", false}, {"wsEnabled", false}, {"mqtt", {{"enabled", false}}}});
    EXPECT_EQ(services_.calls,
              (std::vector<std::string>{"lastValues", "downloaderBus", "dispatcher", "api " + std::to_string(api),
                                        "mqtt requests only", "pause 1500", "update", "initialized"}));
    // Three fewer than the seven notices of a full start.
    EXPECT_EQ(notifier_.messages.size(), 4u);
    EXPECT_FALSE(manager->wsPort());
    EXPECT_FALSE(manager->flaskAddress());
    services_.calls.clear();
    // With the WebSocket off the same event that otherwise gives "reloadUi" must reach no service
    // at all.
    manager->eventManager().trigger(EventName::SET_CONFIG);
    EXPECT_TRUE(services_.calls.empty());
    // The log spells the boolean with a capital letter, "False", and the search includes the line
    // end so that nothing may follow it.
    EXPECT_NE(readAll(dir_ / "logs/debug.log").find(" - INFO - websocket enabled: False\n"), std::string::npos);
}

// An "mqtt" section that has a host but no "enabled" key counts as switched on, hence "mqtt
// broker". The exception from startMqtt must not leave the constructor: it becomes one error line
// and the start carries on to the ready notice.
TEST_F(ManagerTest, MqttWithoutEnabledStartsAndItsFailureIsLogged) {
    services_.mqttFails = true;
    auto manager = start({{"tcpPort", test::freeLoopbackPort()}, {"mqtt", {{"host", "h"}}}});
    EXPECT_NE(std::find(services_.calls.begin(), services_.calls.end(), "mqtt broker"), services_.calls.end());
    EXPECT_EQ(notifier_.messages.back(), "OrvaLINK is ready!");
    EXPECT_NE(readAll(dir_ / "logs/debug.log").find(" - ERROR - starting mqtt no broker\n"), std::string::npos);
}

// The API port is handed out before the WebSocket search starts, so the two never collide,
// even when the API has moved off its configured port.
TEST_F(ManagerTest, ApiAndWebSocketNeverShareAPort) {
    // Both settings name the same free port, which forces the conflict: the API keeps it and the
    // WebSocket has to move on.
    const int port = test::freeLoopbackPort();
    auto manager = start({{"tcpPort", port}, {"wsPort", port}});
    EXPECT_EQ(manager->tcp_port(), port);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(manager->wsPort());
    EXPECT_NE(*manager->wsPort(), port);
}

TEST_F(ManagerTest, DiagnosticDownloadNeedsATokenUnlessLocalOrHotspotAndAllowed) {
    struct Case {
        const char* ip;
        const char* token;
        bool alwaysToken;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", false, true},
        {"127.0.0.1", "", true, false},
        // A hotspot client comes in as it does on the main page (before, it needed a login).
        {"192.168.5.23", "", false, true},
        {"192.168.5.23", "", true, false},
        {"192.168.5.23", "good", false, true},
        {"10.1.2.3", "", false, true},
        {"10.0.0.7", "", false, false},
        {"10.0.0.7", "good", true, true},
        {"10.0.0.7", "bad", false, false},
    };
    for (const auto& c : cases) {
        services_.calls.clear();
        notifier_.messages.clear();
        // This manager ends with the iteration, before the next start() replaces the Config it was
        // built on.
        auto manager = start({{"tcpPort", test::freeLoopbackPort()}, {"wsEnabled", false}}, c.alwaysToken);
        const auto [allowed, message] = manager->validate_log_download(c.ip, c.token);
        EXPECT_EQ(allowed, c.allowed) << c.ip << " " << c.token << " " << c.alwaysToken;
        // An allowed download has an empty message; each refusal gives the same text, whether the
        // token was missing or wrong.
        EXPECT_EQ(message, c.allowed ? "" : "Invalid or missing token");
    }
}

}  // namespace
}  // namespace orva
