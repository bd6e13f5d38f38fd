// Channels over real WebSocket connections: configuration, periodic pushes, what a channel may
// hold, persistence across a restart, broadcasts from other threads, and a client that stops
// reading.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

class WebsocketChannelsTest : public WebsocketFixture {
protected:
    Json storedFile() {
        std::ifstream in(websocketFile());
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }

    static std::string configuration(const char* channel, const char* request, int interval) {
        Json message{{"Requests", Json::array({Json{{"Request", request}, {"Interval", interval}}})}};
        if (channel) message["Channel"] = channel;
        return message.dump();
    }
};

TEST_F(WebsocketChannelsTest, ConfiguredChannelPushesAndIsStored) {
    startServer(false);
    auto client = admittedClient();
    client->send(configuration("lab", "getVersion", 100));
    EXPECT_EQ(client->next()->data,
              R"({"Channel": "lab", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})");
    int pushes = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 550ms) {
        auto frame = client->next(200ms);
        if (frame && frame->data == R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})") ++pushes;
    }
    EXPECT_GE(pushes, 3);
    EXPECT_LE(pushes, 8);

    auto stored = storedFile();
    EXPECT_EQ(stored["version"], "1.0.0");
    EXPECT_EQ(stored["lab"], Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 100}]})"));

    // Without "Channel" the configuration goes to "main", and moves the client there.
    client->send(configuration(nullptr, "getStatus", 100));
    Json answer;
    for (int i = 0; i < 20 && !answer.contains("Channel"); ++i) answer = parseFrame(client->next());
    EXPECT_EQ(answer["Channel"], "main");
    EXPECT_FALSE(storedFile()["main"].contains("Channel"));
    // Only "main" reaches it now.
    std::this_thread::sleep_for(150ms);
    while (client->next(10ms)) {
    }
    auto frame = parseFrame(client->next());
    EXPECT_EQ(frame.value("Request", ""), "getStatus");
}

// A channel runs without a client behind it: it may hold only what its author may run now.
TEST_F(WebsocketChannelsTest, ChannelsHoldOnlyWhatTheirAuthorMayRun) {
    struct Case {
        const char* ip;
        const char* channel;
        const char* request;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"192.168.5.20", "ap", "setConfig", false},  // access-point client without a token
        {"192.168.5.20", "ap", "getStatus", true},
        {"127.0.0.1", "local", "setConfig", true},
        {"127.0.0.1", "version", "getVersion", false},  // the file's own entry
    };
    startServer(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.request + " in " + c.channel);
        setClientIp(c.ip);
        auto client = admittedClient();
        client->send(configuration(c.channel, c.request, 1000));
        auto answer = parseFrame(client->next());
        EXPECT_EQ(answer["Status"], c.applied ? "ok" : "error");
        if (!c.applied) {
            EXPECT_NE(
                answer.value("StatusMessage", "").find(c.channel == std::string("version") ? "version" : c.request),
                std::string::npos)
                << answer.dump();
            EXPECT_EQ(socket->taskCount(c.channel), 0u);
        }
    }
    EXPECT_FALSE(storedFile().contains("ap") && storedFile()["ap"].dump().find("setConfig") != std::string::npos);
    EXPECT_EQ(storedFile()["version"], "1.0.0");

    setClientIp("127.0.0.1");
    auto client = admittedClient();
    client->send(R"({"Channel": 5, "Requests": []})");
    EXPECT_EQ(parseFrame(client->next())["Status"], "error");
}

TEST_F(WebsocketChannelsTest, StoredChannelsComeBackAfterARestartAndABadOneIsSkipped) {
    startServer(false);
    {
        auto client = admittedClient();
        client->send(configuration("lab", "getVersion", 100));
        ASSERT_TRUE(client->next());
    }
    stopServer();
    versionCalls = 0;
    // Another program left a broken entry beside the good one.
    {
        Json stored = storedFile();
        stored["broken"] = 5;
        stored["alsoBroken"] = Json{{"Requests", "not a list"}};
        std::ofstream(websocketFile()) << stored.dump(4);
    }
    startServer(false);
    ASSERT_TRUE(socket->waitRestored(3s));  // in the background, once the listener is open
    EXPECT_EQ(socket->taskCount("lab"), 1u);
    EXPECT_EQ(socket->taskCount("broken"), 0u);
    // The restored channel dispatches only once somebody subscribes.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(versionCalls, 0);
    auto client = admittedClient();
    client->send(configuration("lab", "getVersion", 100));
    ASSERT_TRUE(client->next());
    EXPECT_TRUE(eventually([&] { return versionCalls > 0; }));
    EXPECT_EQ(storedFile()["version"], "1.0.0");
}

TEST_F(WebsocketChannelsTest, BroadcastsFromAnyThreadReachSubscribersOnly) {
    startServer(false);
    auto subscribed = admittedClient();
    auto bystander = admittedClient();
    subscribed->send(configuration("ui", "getVersion", 100000));
    ASSERT_TRUE(subscribed->next());  // the answer
    ASSERT_TRUE(subscribed->next());  // the first tick
    std::thread other([&] {
        socket->reload_ui();
        socket->send_token_invalid();
        socket->sendAll(Json{{"event", "download started"}, {"file", "ä.txt"}});
        socket->sendAll(Json("plain text"));
        socket->sendToChannel(ChannelMessage::text("progress"), "ui");
        EXPECT_THROW(socket->sendAll(Json(5)), std::invalid_argument);
    });
    other.join();
    const std::vector<std::string> expected = {
        R"({"Request": "reloadUI", "Status": "ok"})",
        R"({"Request": "tokenInvalid", "Status": "ok"})",
        R"({"event": "download started", "file": "\u00e4.txt"})",
        "plain text",
        "progress",
    };
    for (const auto& text : expected) EXPECT_EQ(subscribed->next()->data, text);
    EXPECT_FALSE(bystander->next(200ms)) << "a connection in no channel gets no broadcast";
}

// A client that stops reading is dropped when its queue is full; the others get every message.
TEST_F(WebsocketChannelsTest, SlowReaderIsDroppedAndOthersKeepTheirPushes) {
    options.sendQueueBytes = 1024 * 1024;
    startServer(false);
    auto reader = admittedClient();
    reader->send(configuration("feed", "getVersion", 100000));
    ASSERT_TRUE(reader->next());
    ASSERT_TRUE(reader->next());

    WsTestClient slow(port, /*autoRead=*/false, /*receiveBuffer=*/4096);
    ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 2; }));
    // It never reads, but the server still reads its messages.
    slow.send(configuration("feed", "getVersion", 100000));
    ASSERT_TRUE(eventually([&] { return socket->wsSender().subscriberCount("feed") == 2; }));

    const std::string big(64 * 1024, 'x');
    constexpr int kMessages = 200;  // far more than the bound and the kernel buffers hold
    std::atomic<int> received{0};
    std::thread pusher([&] {
        for (int i = 0; i < kMessages; ++i) {
            // Paced by the reader that keeps up, so only the one that stopped reading falls behind.
            for (int wait = 0; received < i - 4 && wait < 5000; ++wait) std::this_thread::sleep_for(1ms);
            socket->sendToChannel(ChannelMessage::text(big), "feed");
        }
    });
    while (auto frame = reader->next(3000ms)) {
        if (frame->data == big) ++received;
        if (received == kMessages) break;
    }
    pusher.join();
    EXPECT_EQ(received, kMessages);
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 1; }));
    EXPECT_EQ(socket->wsSender().subscriberCount("feed"), 1u);
}

}  // namespace
}  // namespace orva::test
