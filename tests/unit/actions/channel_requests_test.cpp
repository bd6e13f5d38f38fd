// "getChannelList", "subscribeChannel" and "deleteChannel" over real WebSocket connections.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "actions/channel_actions.hpp"
#include "sim/log_capture.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

// Tests run against a server started in SetUp with the channel actions registered. Clients first
// store a channel with configure(), then send requests with ask(). Both helpers pick their answer
// out of a stream that also carries channel pushes. Results are checked in the answer, in the
// socket's own state and in the file on disk.
class ChannelRequestsTest : public WebsocketFixture {
protected:
    void SetUp() override {
        startServer(false, [this] { registerChannelActions(*dispatcher, *socket); });
    }

    // Reads up to 50 frames and returns the first whose "Request" equals the one sent. A frame
    // that parses to null ends the wait at once, and null is also the result when no frame
    // matches.
    Json ask(WsTestClient& client, const Json& request) {
        client.send(request.dump());
        // Skip channel pushes that arrive meanwhile.
        for (int i = 0; i < 50; ++i) {
            auto answer = parseFrame(client.next());
            if (answer.is_null()) return answer;
            if (answer.value("Request", "") == request["Request"]) return answer;
        }
        return Json();
    }

    // The answer is recognised by its "Channel" member, not by "Request" as in ask(). ASSERT and
    // FAIL leave only this helper, so a calling test runs on after a failure here.
    void configure(WsTestClient& client, const char* channel, Json requests) {
        client.send(Json{{"Channel", channel}, {"Requests", std::move(requests)}}.dump());
        for (int i = 0; i < 50; ++i) {
            auto answer = parseFrame(client.next());
            if (answer.value("Channel", "") == channel) {
                ASSERT_EQ(answer["Status"], "ok") << answer.dump();
                return;
            }
        }
        FAIL() << "no answer to the configuration of " << channel;
    }

    // Gives the raw text, so tests can search for quoted keys. A file that cannot be opened yields
    // an empty string.
    std::string storedText() {
        std::ifstream in(websocketFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // With null `params` the "Params" member is left out altogether, which is how the nullptr case
    // below sends a request without parameters.
    static Json request(const char* name, Json params = nullptr) {
        Json r{{"Request", name}};
        if (!params.is_null()) r["Params"] = std::move(params);
        return r;
    }
};

TEST_F(ChannelRequestsTest, ListShowsStoredChannelsWithoutSecrets) {
    auto client = admittedClient();
    // Comparing the dumped text also pins the order of the members: "Request", "Status",
    // "Response".
    EXPECT_EQ(ask(*client, request("getChannelList")).dump(),
              R"({"Request":"getChannelList","Status":"ok","Response":[]})");
    configure(*client, "noise",
              Json::array({Json{{"Request", "getVersion"}, {"Interval", 60000}, {"token", "abcdef"}}}));
    // A subscription alone makes an entry, not a stored channel.
    ask(*client, request("subscribeChannel", {{"channel", "nowhere"}}));
    auto list = ask(*client, request("getChannelList"));
    ASSERT_EQ(list["Response"].size(), 1u) << list.dump();
    EXPECT_EQ(list["Response"][0]["Channel"], "noise");
    EXPECT_EQ(list["Response"][0]["Requests"][0]["Request"], "getVersion");
    // The search covers the whole answer, so the token would be found under any member, not only
    // under "token".
    EXPECT_EQ(list.dump().find("abcdef"), std::string::npos) << "the stored token is masked";
}

TEST_F(ChannelRequestsTest, SubscribeMovesTheConnection) {
    // The author stays on "lab" for the whole test. That is why the count there is 2 while the
    // client is on it too, and "main" counts 1 once the client has moved.
    auto author = admittedClient();
    configure(*author, "lab", Json::array({Json{{"Request", "getVersion"}, {"Interval", 60000}}}));
    auto client = admittedClient();
    struct Case {
        Json params;
        const char* status;
        const char* message;
        const char* channelAfter;
    };
    // The rows build on each other, as one connection goes through them in order. "nope" answers
    // with an error and still moves the client to "main", which makes the "main" row after it
    // succeed. The number 7 is treated as an unknown name, while a list fails inside the action
    // and leaves the client where it was.
    const std::vector<Case> cases = {
        {{{"channel", "lab"}}, "ok", "", "lab"},
        {{{"channel", "lab"}}, "ok", "", "lab"},  // already there: stays
        {{{"channel", ""}}, "error", "The \"channel\" parameter is missing", "lab"},
        {nullptr, "error", "The \"channel\" parameter is missing", "lab"},
        {{{"channel", "nope"}}, "error", "The channel doesn't exist. Subscribing to the 'main' channel.", "main"},
        {{{"channel", "main"}}, "ok", "", "main"},  // the fallback made the entry
        {{{"channel", 7}}, "error", "The channel doesn't exist. Subscribing to the 'main' channel.", "main"},
        {{{"channel", {1, 2}}}, "error", "An unhandled error occurred during execution. Please try again!", "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto answer = ask(*client, request("subscribeChannel", c.params));
        EXPECT_EQ(answer["Status"], c.status);
        EXPECT_EQ(answer.value("StatusMessage", ""), c.message);
        EXPECT_EQ(socket->wsSender().subscriberCount(c.channelAfter), c.channelAfter == std::string("lab") ? 2u : 1u);
    }
    // The count alone would not show that messages arrive. This text must be the very next frame,
    // so a push still coming from "lab" would fail the check too.
    socket->sendToChannel(ChannelMessage::text("to main"));
    EXPECT_EQ(client->next()->data, "to main");
}

TEST_F(ChannelRequestsTest, DeleteChecksFirstAndRemovesEverywhere) {
    auto client = admittedClient();
    // The interval is short here, against 60000 in the tests above, so that the channel has output
    // that must stop after the delete.
    configure(*client, "lab", Json::array({Json{{"Request", "getVersion"}, {"Interval", 100}}}));
    ask(*client, request("subscribeChannel", {{"channel", "nope"}}));  // "main" exists by subscription only
    ask(*client, request("subscribeChannel", {{"channel", "lab"}}));

    struct Case {
        Json params;
        const char* message;
    };
    // "main" has a subscriber but is not stored, and "ghost" has neither. "version" is a key of
    // the stored file whose value is a text instead of a channel, hence the different message.
    const std::vector<Case> refused = {
        {{{"channel", "main"}}, "Error delete channel"},
        {{{"channel", "ghost"}}, "Error delete channel"},
        {{{"channel", 3}}, "Error delete channel"},
        {{{"channel", ""}}, "The \"channel\" parameter is missing"},
        {{{"channel", "version"}}, "An unhandled error occurred during execution. Please try again!"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.params.dump());
        auto answer = ask(*client, request("deleteChannel", c.params));
        EXPECT_EQ(answer.value("StatusMessage", ""), c.message);
        // A refusal must leave three places alone: the running task, the socket's channel and the
        // stored file.
        EXPECT_EQ(socket->taskCount("lab"), 1u);
        EXPECT_TRUE(socket->hasChannel("lab"));
        EXPECT_NE(storedText().find("\"lab\""), std::string::npos);
        EXPECT_NE(storedText().find("\"version\": \"1.0.0\""), std::string::npos);
    }

    auto answer = ask(*client, request("deleteChannel", {{"channel", "lab"}}));
    EXPECT_EQ(
        answer.dump(),
        R"({"Request":"deleteChannel","Status":"ok","Response":{"message":"The channel has been deleted successfully"}})");
    EXPECT_EQ(socket->taskCount("lab"), 0u);
    EXPECT_EQ(storedText().find("\"lab\""), std::string::npos);
    // Pushes sent before the delete may still be queued. They are read until 150 ms pass without
    // one, so the check below sees only what came later.
    while (client->next(150ms)) {
    }
    EXPECT_FALSE(client->next(300ms)) << "no output after the delete";
    EXPECT_EQ(ask(*client, request("getChannelList"))["Response"].size(), 0u);
}

TEST_F(ChannelRequestsTest, OnlyOverWebsocket) {
    // These requests go straight to the dispatcher, with no connection behind them. The last
    // argument is false for HTTP, which gets the refusal for all three names.
    for (const char* name : {"getChannelList", "subscribeChannel", "deleteChannel"}) {
        Request overHttp(Json{{"Request", name}, {"Params", {{"channel", "lab"}}}}, "127.0.0.1", false);
        dispatcher->interpret_Request(overHttp);
        EXPECT_EQ(overHttp.get_response().value("StatusMessage", ""), "Request is websocket only") << name;
    }
    // A channel that lists "subscribeChannel" has no connection to move.
    Request fromChannel(Json{{"Request", "subscribeChannel"}, {"Params", {{"channel", "lab"}}}}, std::nullopt, true);
    // With the flag true the request passes the WebSocket check and fails later, so it gets the
    // general message.
    dispatcher->interpret_Request(fromChannel);
    EXPECT_EQ(fromChannel.get_response().value("StatusMessage", ""),
              "An unhandled error occurred during execution. Please try again!");
}

}  // namespace
}  // namespace orva::test

namespace orva::test {
namespace {

// A taken port (or a certificate that cannot be read) leaves the service without a WebSocket
// server, logged, instead of ending it.
TEST_F(ChannelRequestsTest, AListenerThatCannotOpenIsLoggedAndEndsNothing) {
    // The capture has to exist before the second server is started, or the logged line would be
    // missed.
    sim::LogCapture log;
    OrvaSocket second(*dispatcher, channelStore(), options);
    // The fixture's server already holds `port`, so this listener cannot bind to it.
    EXPECT_NO_THROW(start_websocket_server(static_cast<unsigned short>(port), second));
    EXPECT_TRUE(log.contains("WebSocket server not started:"));
    // The first server still serves.
    auto client = admittedClient();
    EXPECT_EQ(ask(*client, request("getChannelList"))["Status"], "ok");
}

}  // namespace
}  // namespace orva::test
