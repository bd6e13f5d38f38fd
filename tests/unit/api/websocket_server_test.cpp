// The WebSocket server over real connections on 127.0.0.1: admission, the client limit, the
// handling of messages, the token rule per message, and file answers.

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

class WebsocketServerTest : public WebsocketFixture {};

// How a connection turns out, by address, build parameter and first frame.
TEST_F(WebsocketServerTest, AdmissionTable) {
    enum class First { none, login, wrongPassword, validToken, junk, otherRequest, objectWithoutRequest };
    struct Case {
        const char* ip;
        bool alwaysToken;
        First first;
        std::vector<const char*> frames;  // "token", "update", "invalid"
        bool closed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", false, First::none, {"update"}, false},
        {"127.0.0.15", false, First::none, {"update"}, false},
        {"192.168.5.7", false, First::none, {"update"}, false},
        {"127.0.0.1", true, First::login, {"token", "update"}, false},
        {"192.168.50.7", false, First::login, {"token", "update"}, false},
        {"10.0.0.2", false, First::validToken, {"update"}, false},
        {"10.0.0.2", false, First::wrongPassword, {}, true},
        {"10.0.0.2", false, First::junk, {"invalid"}, true},
        {"10.0.0.2", false, First::objectWithoutRequest, {"invalid"}, true},
        {"10.0.0.2", false, First::otherRequest, {}, true},
        {"10.0.0.2", false, First::none, {}, true},  // silent: closed after the first-frame time-out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " alwaysToken " + (c.alwaysToken ? "on" : "off") + " first " +
                     std::to_string(static_cast<int>(c.first)));
        startServer(c.alwaysToken);
        setClientIp(c.ip);
        WsTestClient client(port);
        switch (c.first) {
            case First::none:
                break;
            case First::login:
                client.send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
                break;
            case First::wrongPassword:
                client.send(Json{{"Request", "login"}, {"Params", {{"password", "nope"}}}}.dump());
                break;
            case First::validToken:
                client.send(tokens.generate_token());
                break;
            case First::junk:
                client.send("abc");
                break;
            case First::otherRequest:
                client.send(R"({"Request": "getStatus"})");
                break;
            case First::objectWithoutRequest:
                client.send(R"({"Params": {}})");
                break;
        }
        for (const char* expected : c.frames) {
            auto frame = client.next();
            ASSERT_TRUE(frame) << expected;
            if (std::string(expected) == "token") {
                EXPECT_TRUE(isToken(frame->data)) << frame->data;
            } else if (std::string(expected) == "update") {
                EXPECT_EQ(frame->data,
                          R"({"Request": "checkUpdate", "Status": "ok", "Response": {"available": false}})");
            } else {
                EXPECT_EQ(frame->data, R"({"Request": "tokenInvalid", "Status": "ok"})");
            }
        }
        if (c.closed) {
            EXPECT_TRUE(client.waitClosed());
            EXPECT_EQ(client.pending(), 0u);
            EXPECT_EQ(socket->connectedClientsCount(), 0u);
        } else {
            client.send(R"({"Request": "getVersion"})");
            EXPECT_EQ(parseFrame(client.next()).value("Response", ""), "1.2.3");
            EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 1; }));
        }
    }
}

// The limit counts admitted connections and logins being judged; a connection that has sent
// nothing holds no place, and is refused only when its login comes while the server is full.
TEST_F(WebsocketServerTest, ClientLimitCountsAdmittedConnectionsAndConcurrentLogins) {
    startServer(true);
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 19; ++i) clients.push_back(admittedClient());
    auto pending = std::make_unique<WsTestClient>(port);  // connected, not logged in yet
    ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 19; }));
    WsTestClient early(port);  // also waiting: with 19 admitted it is not refused
    EXPECT_FALSE(early.waitClosed(200ms));

    pending->send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
    ASSERT_TRUE(pending->next());
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 20; }));

    // With 20 admitted a new connection is refused before any message is read.
    WsTestClient refused(port);
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.closeReason().first, 1000);
    EXPECT_EQ(refused.closeReason().second, "Server is full");
    // The one that waited is refused when it logs in; its login is not run.
    early.send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
    ASSERT_TRUE(early.waitClosed());
    EXPECT_EQ(early.closeReason().second, "Server is full");
    EXPECT_EQ(early.pending(), 0u);

    // One leaves, and several log in at the same time: only one of them gets the free slot.
    clients.pop_back();
    ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 19; }));
    std::vector<std::unique_ptr<WsTestClient>> rush;
    for (int i = 0; i < 4; ++i) rush.push_back(std::make_unique<WsTestClient>(port));
    for (auto& c : rush) c->send(Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump());
    // Polled: the one that got the slot is never closed, and a busy machine may answer the others late.
    const auto refusedFull = [&] {
        int full = 0;
        for (auto& c : rush) full += c->waitClosed(0ms) && c->closeReason().second == "Server is full" ? 1 : 0;
        return full;
    };
    EXPECT_TRUE(eventually([&] { return refusedFull() == 3; }, 10s)) << refusedFull();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(socket->connectedClientsCount(), 20u);
}

TEST_F(WebsocketServerTest, MessagesOfAnAdmittedClient) {
    startServer(false);
    auto client = admittedClient();

    client->send("   ");
    EXPECT_FALSE(client->next(150ms)) << "a blank message gets no answer";
    client->send("{bad");
    EXPECT_FALSE(client->next(150ms)) << "invalid JSON gets no answer";
    for (const char* value : {"[1, 2]", "5", "\"text\"", R"({"Params": {}})"}) {
        client->send(value);
        auto frame = client->next();
        ASSERT_TRUE(frame) << value;
        EXPECT_EQ(frame->data, R"({"error": "Wrong message format"})") << value;
    }
    client->send(R"({"Request": "getVersion"})", true);  // binary frames are JSON text too
    EXPECT_EQ(client->next()->data, R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
    client->send(R"({"Request": "nope"})");
    EXPECT_EQ(client->next()->data, R"({"Request": "nope", "Status": "error", "StatusMessage": "Unknown command"})");

    // A file answer: binary frames in order, nothing after the last.
    client->send(R"({"Request": "downloadFile"})");
    std::string file;
    for (int i = 0; i < 3; ++i) {
        auto frame = client->next();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->binary);
        file += frame->data;
    }
    EXPECT_EQ(file, "first-second-third");
    EXPECT_FALSE(client->next(200ms));
    client->send(R"({"Request": "getVersion"})");
    EXPECT_TRUE(client->next()) << "the connection serves on after a file";
}

TEST_F(WebsocketServerTest, MessagesAreReadOnePauseApart) {
    options.messagePause = 300ms;
    startServer(false);
    auto client = admittedClient();
    client->send(R"({"Request": "getVersion"})");
    client->send(R"({"Request": "getVersion"})");
    ASSERT_TRUE(client->next());
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->next());
    EXPECT_GE(std::chrono::steady_clock::now() - first, 250ms);
}

// Free admission grants no rights: each message is judged by the address and the login state.
TEST_F(WebsocketServerTest, TokenRuleAppliesToEveryMessage) {
    struct Case {
        const char* ip;
        bool login;
        const char* request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"192.168.5.20", false, "setConfig", "error"},  // admitted freely, no token
        {"192.168.5.20", false, "getStatus", "ok"},     // requireOnWifi runs on the access point
        {"192.168.5.20", false, "getVersion", "ok"},
        {"127.0.0.1", false, "setConfig", "ok"},  // trusted local address
        {"10.0.0.2", true, "setConfig", "ok"},    // logged in by its first frame
    };
    startServer(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.request);
        setClientIp(c.ip);
        auto client = admittedClient();
        client->send(Json{{"Request", c.request}}.dump());
        auto answer = parseFrame(client->next());
        EXPECT_EQ(answer.value("Status", ""), c.status);
        if (std::string(c.status) == "error") {
            EXPECT_EQ(answer.value("StatusMessage", ""), "Invalid or missing token");
        }
    }
}

TEST_F(WebsocketServerTest, LogoutClosesTheConnectionsAdmittedByThatToken) {
    startServer(true);
    WsTestClient byToken(port);
    std::string token = tokens.generate_token();
    byToken.send(token);
    ASSERT_TRUE(byToken.next());  // update push
    auto other = admittedClient();
    ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 2; }));

    tokens.removeIfPresent(token);
    EXPECT_EQ(parseFrame(byToken.next()).value("Request", ""), "tokenInvalid");
    EXPECT_TRUE(byToken.waitClosed());
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 1; }));
    other->send(R"({"Request": "getVersion"})");
    EXPECT_TRUE(other->next()) << "a connection of another token stays";

    tokens.clear();  // a password change ends every login
    EXPECT_TRUE(other->waitClosed());
}

// A slow update check holds only the client it is for.
TEST_F(WebsocketServerTest, UpdatePushNeverStallsOtherClients) {
    startServer(false);
    auto early = admittedClient();
    holdUpdates(true);
    WsTestClient late(port);
    EXPECT_FALSE(late.next(100ms));
    early->send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(early->next(1000ms)).value("Response", ""), "1.2.3");
    holdUpdates(false);
    EXPECT_EQ(parseFrame(late.next()).value("Request", ""), "checkUpdate");
}

TEST_F(WebsocketServerTest, ClientThatClosesLeavesNoTrace) {
    startServer(false);
    {
        auto client = admittedClient();
        ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 1; }));
        client->closeWith(1001);
    }
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; }));
    holdUpdates(true);
    { WsTestClient gone(port); }  // leaves during its update push
    std::this_thread::sleep_for(100ms);
    holdUpdates(false);
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; }));
}

// Close texts as the log shows them: the peer's code and reason, and a connection that ends in
// the pause between two messages.
TEST_F(WebsocketServerTest, ClosesAreLoggedWithTheirCodeAndReason) {
    options.messagePause = 5s;
    startServer(false);
    sim::LogCapture log;
    struct Case {
        unsigned short code;
        const char* reason;
        const char* line;
    };
    const Case cases[] = {
        {1001, "", "WebSocket closed: Going Away (1001)"},
        {1000, "", "WebSocket closed: 1000 - "},
        {4000, "bye\nnow", "WebSocket closed: 4000 - bye\\nnow"},
    };
    for (const auto& c : cases) {
        auto client = admittedClient();
        client->closeWith(c.code, c.reason);
        EXPECT_TRUE(eventually([&] { return log.contains(c.line); })) << c.line;
    }
    auto pausing = admittedClient();
    pausing->send(R"({"Request": "getVersion"})");
    ASSERT_TRUE(pausing->next());
    stopServer();
    EXPECT_TRUE(log.contains("Client disconnected."));
}

}  // namespace
}  // namespace orva::test
