// The WebSocket server against hostile and careless clients over real connections: deep and
// oversized frames, idle handshakes, one address's many sockets, channels of every size and kind,
// outside text in log lines. After each, a legitimate client logs in within a second.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "serving/http_body.hpp"
#include "sim/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"
#include "support/reconnecting_idlers.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

std::string deepJson(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

class HostileWebsocket : public WebsocketFixture {
protected:
    // Every connection from an address of its own, but the legitimate client's.
    void distinctAddresses() {
        options.peerAddress = [this](const std::string&) {
            std::lock_guard lock(addressMutex_);
            if (!legitimate_.empty()) return legitimate_;
            ++counter_;
            return "10." + std::to_string(counter_ / 250) + "." + std::to_string(counter_ % 250) + ".1";
        };
    }
    void nextIsLegitimate(std::string address) {
        std::lock_guard lock(addressMutex_);
        legitimate_ = std::move(address);
    }

    // A client that must log in does, and gets its token and update push, within a second.
    void expectLoginWithinASecond() {
        const auto begin = std::chrono::steady_clock::now();
        WsTestClient client(port);
        client.send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
        auto token = client.next(1000ms);
        ASSERT_TRUE(token) << "no answer to the login";
        EXPECT_TRUE(isToken(token->data)) << token->data;
        EXPECT_EQ(parseFrame(client.next(1000ms)).value("Request", ""), "checkUpdate");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        client.send(R"({"Request": "getVersion"})");
        EXPECT_EQ(parseFrame(client.next()).value("Response", ""), "1.2.3");
    }

    Json storedFile() {
        std::ifstream in(websocketFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str().empty() ? Json::object() : Json::parse(text.str());
    }

private:
    std::mutex addressMutex_;
    std::string legitimate_;
    int counter_ = 0;
};

// Frames the parser could not take as sent, first or later: the connection is refused or the
// frame is answered as invalid JSON, and the server serves on.
TEST_F(HostileWebsocket, DeepAndOversizedFrames) {
    options.maxMessageBytes = 256 * 1024;
    // Judging the largest of them takes seconds under the sanitizers on a busy machine.
    constexpr auto kJudged = 30s;
    startServer(true);
    const std::string deep = deepJson(50000);
    {
        SCOPED_TRACE("a deep first frame");
        WsTestClient client(port);
        client.send(R"({"Request": "login", "Params": )" + deepJson(2000) + "}");
        EXPECT_TRUE(client.waitClosed(kJudged));
        expectLoginWithinASecond();
    }
    {
        SCOPED_TRACE("a large first frame");
        WsTestClient client(port);
        client.send(std::string(8192, 'x'));
        EXPECT_TRUE(client.waitClosed(kJudged));
        EXPECT_EQ(client.pending(), 0u) << "nothing was judged";
        expectLoginWithinASecond();
    }
    {
        SCOPED_TRACE("deep and large frames of an admitted client");
        sim::LogCapture log;
        auto client = admittedClient();
        client->send(deep);
        client->send(R"({"Request": "getVersion", "Params": {"x": )" + deepJson(70) + "}}");
        client->send(R"({"Request": "getVersion", "Params": {"x": )" + deepJson(62) + "}}");
        EXPECT_EQ(parseFrame(client->next(kJudged)).value("Status", ""), "ok") << "64 levels are taken";
        EXPECT_EQ(log.count("Invalid JSON received: The JSON is nested too deeply"), 2u);
        auto listRequest = [](const std::string& element) {
            std::string text = R"({"Request": "getVersion", "Params": {"x": [)" + element;
            while (text.size() < 200 * 1024) text += "," + element;
            return text + "]}}";
        };
        // As long, but many times its size once parsed: refused while it is parsed, in words.
        client->send(listRequest("[0]"));
        const Json refused = parseFrame(client->next(kJudged));
        EXPECT_EQ(refused.value("Request", ""), "getVersion");
        EXPECT_EQ(refused.value("Status", ""), "error");
        EXPECT_EQ(refused.value("StatusMessage", ""), kRequestTooLargeText);
        client->send(listRequest("0"));
        EXPECT_EQ(parseFrame(client->next(kJudged)).value("Status", ""), "ok") << "a list of numbers is taken";
        client->send(listRequest(R"("/Data/Project 1/REC0001.WAV")"));
        EXPECT_EQ(parseFrame(client->next(kJudged)).value("Status", ""), "ok") << "a list of paths is taken";
        client->send(std::string(300 * 1024, ' '));
        EXPECT_TRUE(client->waitClosed(kJudged));
        expectLoginWithinASecond();
    }
}

// Idle sockets, before or after their WebSocket handshake, can never keep out a client that logs
// in: they have places of their own, and the oldest gives way once past its grace. Before, twenty
// of them made every login "Server is full".
TEST_F(HostileWebsocket, IdleHandshakesNeverKeepALoginOut) {
    options.firstFrameTimeout = 20s;
    options.handshakeTimeout = 20s;
    options.pendingGrace = 200ms;
    distinctAddresses();
    startServer(true);
    // More of them, together, than there are places for connections not admitted yet.
    const std::size_t half = options.maxPending / 2 + 8;
    std::vector<int> rawSockets;
    std::vector<std::unique_ptr<WsTestClient>> silent;
    for (std::size_t i = 0; i < half; ++i) rawSockets.push_back(connectLoopback(port));  // never send the upgrade
    for (std::size_t i = 0; i < half; ++i) silent.push_back(std::make_unique<WsTestClient>(port));
    std::this_thread::sleep_for(options.pendingGrace + 100ms);  // every one of them may give way now
    nextIsLegitimate("10.200.0.1");
    expectLoginWithinASecond();
    expectLoginWithinASecond();
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; })) << "the two left again";
    for (int fd : rawSockets) ::close(fd);
}

// One address, of the loopback too, holds only a few of the places of connections that wait for
// their login; 127.0.0.1, where the gateway's own programs connect from, half of them. Before, a
// loopback address held them all.
TEST_F(HostileWebsocket, OneAddressHoldsOnlyAFewWaitingPlaces) {
    options.firstFrameTimeout = 20s;
    startServer(true);
    const struct Case {
        const char* address;
        int connections;
        int refused;
        const char* other;  // an address that still logs in
    } cases[] = {
        {"10.0.0.9", 10, 6, "10.0.0.10"},
        {"127.0.3.1", 10, 6, "127.0.3.2"},
        {"127.0.0.1", 40, 8, "127.0.3.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        setClientIp(c.address);
        sim::LogCapture log;
        std::vector<std::unique_ptr<WsTestClient>> waiting;
        int refused = 0;
        for (int i = 0; i < c.connections; ++i) {
            try {
                waiting.push_back(std::make_unique<WsTestClient>(port));
            } catch (const std::exception&) {
                ++refused;  // closed before its handshake
            }
        }
        for (auto& w : waiting) refused += w->waitClosed(200ms) ? 1 : 0;
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(log.count(std::string("Websocket connections from ") + c.address + " refused"), 1u);
        setClientIp(c.other);
        expectLoginWithinASecond();
        waiting.clear();
        ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; }));
    }
}

// Sockets opened again as soon as they are closed, three hundred from a few loopback addresses or
// from a hundred, against clients on a slow link (150 ms between connecting, the handshake and the
// login): every login gets through, at once when the few addresses hold only their share, else once
// a place is its turn, and keeps it. Before, the newest sockets pushed every slow handshake out.
TEST_F(HostileWebsocket, AFloodOfNewSocketsLetsSlowLoginsThrough) {
    options.peerAddress = [](const std::string& real) { return real; };
    startServer(true);
    const std::string login = Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump();
    for (const std::uint32_t addresses : {4u, 100u}) {
        SCOPED_TRACE(addresses);
        // From 127.0.3.1 on.
        test::ReconnectingIdlers flood(port, 300, 0x7f000301u, addresses);
        int loggedIn = 0;
        for (int i = 0; i < 3; ++i) {
            try {
                WsTestClient::Options slow;
                slow.beforeHandshake = [] { std::this_thread::sleep_for(150ms); };
                WsTestClient client(port, slow);
                std::this_thread::sleep_for(150ms);
                client.send(login);
                const auto token = client.next(10s);
                if (token && isToken(token->data)) ++loggedIn;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        EXPECT_EQ(loggedIn, 3);
    }
}

// What one client may store as channels is bounded in count, requests and size, and a channel
// never holds a request that acts on a login: a channel of "login" requests once minted tokens
// without end.
TEST_F(HostileWebsocket, ChannelsAreBounded) {
    options.channelLimits.maxChannels = 3;
    options.channelLimits.maxRequestsPerChannel = 8;
    options.channelLimits.maxChannelBytes = 4096;
    options.channelLimits.maxFileBytes = 6000;
    startServer(false);
    auto client = admittedClient();
    auto configure = [&](const std::string& channel, Json requests) {
        client->send(Json{{"Channel", channel}, {"Requests", std::move(requests)}}.dump());
        for (int i = 0; i < 20; ++i) {
            auto frame = parseFrame(client->next());
            if (frame.contains("Channel")) return frame;
        }
        return Json();
    };
    auto requests = [](int count, std::size_t pad = 0) {
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            list.push_back(
                Json{{"Request", "getVersion"}, {"Interval", 100000}, {"Params", {{"pad", std::string(pad, 'p')}}}});
        }
        return list;
    };
    struct Case {
        const char* what;
        std::string channel;
        Json requests;
        const char* refusal;  // nullptr: applied
    };
    const std::vector<Case> cases = {
        {"a small channel", "one", requests(2), nullptr},
        {"a login", "two", Json::array({Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}}),
         "\"login\" (never runs in a channel)"},
        {"a logout", "two", Json::array({Json{{"Request", "logout"}}}), "\"logout\" (never runs in a channel)"},
        {"a password change", "two", Json::array({Json{{"Request", "setNewPassword"}}}),
         "\"setNewPassword\" (never runs in a channel)"},
        // A name that runs nothing today may name a privileged request of a later version.
        {"a request of no action", "two", Json::array({Json{{"Request", "formatDisk"}, {"Interval", 1000}}}),
         "Request not allowed in a channel: \"formatDisk\" (no such request)"},
        {"too many requests", "two", requests(9), "at most 8 requests"},
        {"too large", "two", requests(2, 3000), "at most 4096 bytes"},
        {"a second", "two", requests(1, 2000), nullptr},
        {"the file too large", "three", requests(1, 3500), "at most 6000 bytes"},
        {"a third", "three", requests(1), nullptr},
        {"a fourth", "four", requests(1), "the most there may be"},
        {"a known one anew", "one", requests(3), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = storedFile();
        const Json answer = configure(c.channel, c.requests);
        if (c.refusal == nullptr) {
            EXPECT_EQ(answer.value("Status", ""), "ok") << answer.dump();
            EXPECT_EQ(storedFile()[c.channel]["Requests"], c.requests);
        } else {
            EXPECT_EQ(answer.value("Status", ""), "error");
            EXPECT_NE(answer.value("StatusMessage", "").find(c.refusal), std::string::npos) << answer.dump();
            EXPECT_EQ(storedFile(), before);
        }
    }
    EXPECT_EQ(tokens.size(), 0u) << "no channel logged in";
}

// Deep values are stored on one line past a few levels: the file grows with the value, not with
// its depth (a 12 KB message once became a 144 MB file).
TEST_F(HostileWebsocket, DeepChannelValuesDoNotGrowTheFile) {
    startServer(false);
    auto client = admittedClient();
    const std::string deepParams = deepJson(60);
    client->send(R"({"Channel": "deep", "Requests": [{"Request": "getVersion", "Interval": 100000, "Params": {"x": )" +
                 deepParams + "}}]}");
    Json answer;
    for (int i = 0; i < 20 && !answer.contains("Channel"); ++i) answer = parseFrame(client->next());
    ASSERT_EQ(answer.value("Status", ""), "ok") << answer.dump();
    EXPECT_LT(std::filesystem::file_size(websocketFile()), 2000u);
    EXPECT_EQ(storedFile()["deep"]["Requests"][0]["Params"]["x"], Json::parse(deepParams));
}

// A channel name from outside, with line ends, cannot forge log records.
TEST_F(HostileWebsocket, ChannelNamesCannotForgeLogLines) {
    startServer(false);
    sim::LogCapture log;
    auto client = admittedClient();
    const std::string name = "lab\n2026-01-01 00:00:00,000 - ERROR - forged record";
    client->send(
        Json{{"Channel", name}, {"Requests", Json::array({Json{{"Request", "getVersion"}, {"Interval", 100000}}})}}
            .dump());
    ASSERT_TRUE(client->next());
    std::this_thread::sleep_for(100ms);
    for (const auto& line : log.messages()) EXPECT_NE(line.rfind("forged record", 0), 0u) << line;
    EXPECT_TRUE(log.contains("lab\\n2026-01-01 00:00:00,000 - ERROR - forged record"));
}

// Stored channels are restored behind the listener: however many and however large, the first
// client is served while they are still being restored, and channels over the bounds are skipped
// with a warning.
TEST_F(HostileWebsocket, StoredChannelsNeverDelayTheFirstClient) {
    {
        Json stored{{"version", "1.0.0"}};
        for (int c = 0; c < 40; ++c) {
            Json list = Json::array();
            for (int i = 0; i < 200; ++i) list.push_back(Json{{"Request", "getVersion"}, {"Interval", 100000}});
            stored["big" + std::to_string(c)] = Json{{"Requests", list}};
        }
        stored["small"] = Json{{"Requests", Json::array({Json{{"Request", "getVersion"}, {"Interval", 100000}}})}};
        stored["logins"] = Json{{"Requests", Json::array({Json{{"Request", "login"}, {"Interval", 100}}})}};
        stored["planted"] = Json{{"Requests", Json::array({Json{{"Request", "formatDisk"}, {"Interval", 100}}})}};
        std::ofstream(websocketFile()) << stored.dump();
    }
    sim::LogCapture log;
    startServer(false);
    auto client = admittedClient();
    client->send(R"({"Request": "getVersion"})");
    EXPECT_TRUE(client->next());
    EXPECT_FALSE(socket->waitRestored(0ms)) << "the first client was served only once the channels were restored";
    ASSERT_TRUE(socket->waitRestored(30s));
    EXPECT_EQ(socket->taskCount("small"), 1u);
    EXPECT_EQ(socket->taskCount("big0"), 0u);
    EXPECT_EQ(socket->taskCount("logins"), 0u);
    EXPECT_EQ(socket->taskCount("planted"), 0u);
    EXPECT_TRUE(
        log.contains("Stored websocket channel planted skipped: Request not allowed in a channel: \"formatDisk\""));
    EXPECT_EQ(log.count("Stored websocket channel big"), 40u);
    EXPECT_TRUE(log.contains("Stored websocket channel logins skipped: it holds requests that never run in a channel"));
}

// Twenty admitted clients sending the largest messages at once, and messages over the cap: the
// resident memory grows by a bounded amount, not by their sum.
TEST_F(HostileWebsocket, ResidentMemoryStaysBoundedUnderLargeMessages) {
    startServer(true);
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(admittedClient());
    const std::string largest =
        R"({"Request": "getVersion", "Params": {"file": ")" + std::string(kMaxRequestBytes - 100, 'A') + "\"}}";
    const std::string tooLarge(4 * kMaxRequestBytes, ' ');
    const long before = residentKiB();
    std::vector<std::thread> senders;
    for (int i = 0; i < 20; ++i) {
        senders.emplace_back([&, i] {
            clients[i]->send(i % 5 == 4 ? tooLarge : largest);
            if (i % 5 != 4) clients[i]->send(largest);
        });
    }
    for (auto& t : senders) t.join();
    // They pass through the bound a few at a time, each seconds of work under the sanitizers on
    // a busy machine: the last is answered late.
    constexpr auto kRoomForAll = 90s;
    int answered = 0, closed = 0;
    for (int i = 0; i < 20; ++i) {
        if (i % 5 == 4) {
            closed += clients[i]->waitClosed(kRoomForAll) ? 1 : 0;
        } else {
            for (int k = 0; k < 2; ++k) answered += clients[i]->next(kRoomForAll) ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, 32);
    EXPECT_EQ(closed, 4);
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB above the start";
    }
    expectLoginWithinASecond();
}

}  // namespace
}  // namespace orva::test
