// Large answers and bursts of clients over real WebSocket connections: a streamed answer goes out
// as one text message in fragments with the connection's pushes behind it, and is closed with
// 1011 when it fails; a whole answer over the send-queue bound still reaches a client that reads;
// a client that stops reading is dropped after the write time-out; a burst of clients within the
// client limit is admitted whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <map>

#include "sim/log_capture.hpp"
#include "support/loopback.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
// Over the 16 MiB send-queue bound, and over the client library's default largest message.
constexpr std::size_t kPieces = 320;
constexpr std::size_t kLargest = 64u << 20;
// Making and sending an answer of that size takes seconds of work under the sanitizers, many on
// a busy machine.
constexpr auto kWholeAnswerWait = 90s;

// A part of about kPiece bytes of a long list of ones: "1, 1, ..." first, ", 1, 1, ..." after.
std::string onesPiece(bool first) {
    std::string piece;
    piece.reserve(kPiece + 3);
    while (piece.size() < kPiece) piece += piece.empty() && first ? "1" : ", 1";
    return piece;
}

class WebsocketAnswers : public WebsocketFixture {
protected:
    WebsocketAnswers() {
        // "bigAnswer": a streamed JSON answer whose "Response" is a long list of ones, fed by a
        // thread of its own; with "failAfter" it breaks off after that many parts.
        extraActions.push_back(std::make_shared<LambdaAction>(
            "bigAnswer", EtokenRequireLevel::NeverRequire, [this](Request& r, const ActionExtras&) {
                const auto failAfter = r.command().value("Params", Json::object()).value("failAfter", -1);
                r.setStreamedJson();
                auto [head, tail] = r.envelopeAround("Response");
                auto file = r.fileBytes();
                feeders_.emplace_back([this, file, head, tail, failAfter] {
                    bool more = file->append(head + "[" + onesPiece(true));
                    // Its first part is written before the test goes on.
                    while (more && file->unsentBytes() > 0 && !file->abandoned()) std::this_thread::sleep_for(1ms);
                    {
                        std::unique_lock lock(feedMutex_);
                        started_ = true;
                        feedCv_.notify_all();
                        feedCv_.wait(lock, [this] { return go_; });
                    }
                    for (std::size_t i = 1; more && i < kPieces; ++i) {
                        if (static_cast<int>(i) == failAfter) return file->fail();
                        more = file->append(onesPiece(false));
                    }
                    if (more && file->append("]" + tail)) file->setReady();
                });
            }));
        // "bigText": an answer over the send-queue bound, made whole (as channel runs make theirs).
        extraActions.push_back(std::make_shared<LambdaAction>(
            "bigText", EtokenRequireLevel::NeverRequire, [](Request& r, const ActionExtras&) {
                r.add_to_Response(Json{{"Response", std::string(17u << 20, 'x')}});
            }));
    }
    ~WebsocketAnswers() override {
        letGo();
        stopServer();
        for (auto& feeder : feeders_) feeder.join();
    }

    bool waitStarted() {
        std::unique_lock lock(feedMutex_);
        return feedCv_.wait_for(lock, 5s, [this] { return started_; });
    }
    void letGo() {
        std::lock_guard lock(feedMutex_);
        go_ = true;
        feedCv_.notify_all();
    }

    std::unique_ptr<WsTestClient> bigClient() {
        WsTestClient::Options large;
        large.largestMessage = kLargest;
        auto client = std::make_unique<WsTestClient>(port, large);
        EXPECT_EQ(parseFrame(client->next()).value("Request", ""), "checkUpdate");
        return client;
    }

private:
    std::vector<std::thread> feeders_;
    std::mutex feedMutex_;
    std::condition_variable feedCv_;
    bool started_ = false;
    bool go_ = false;
};

TEST_F(WebsocketAnswers, AStreamedAnswerIsOneMessageWithThePushesBehindIt) {
    startServer(false);
    auto client = bigClient();
    client->send(R"({"Requests": [], "Channel": "ui"})");
    ASSERT_EQ(parseFrame(client->next()).value("Status", ""), "ok");
    client->send(R"({"Request": "bigAnswer"})");
    ASSERT_TRUE(waitStarted());
    // Sent while the answer is half out: it waits behind it.
    socket->sendToChannel(ChannelMessage::text(R"({"push": 1})"), "ui");
    letGo();

    std::string expected = R"({"Request": "bigAnswer", "Status": "ok", "Response": [)" + onesPiece(true);
    for (std::size_t i = 1; i < kPieces; ++i) expected += onesPiece(false);
    expected += "]}";
    auto answer = client->next(kWholeAnswerWait);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->binary);
    EXPECT_GT(answer->data.size(), 16u << 20);
    EXPECT_TRUE(answer->data == expected) << "the answer arrived whole, in order";
    EXPECT_EQ(parseFrame(client->next()), Json::parse(R"({"push": 1})"));
    // The connection serves on.
    client->send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(client->next()).value("Response", ""), "1.2.3");
}

TEST_F(WebsocketAnswers, AStreamThatFailsIsClosedWithAnInternalError) {
    startServer(false);
    sim::LogCapture log;
    auto client = bigClient();
    client->send(R"({"Request": "bigAnswer", "Params": {"failAfter": 40}})");
    ASSERT_TRUE(waitStarted());
    letGo();
    ASSERT_TRUE(client->waitClosed(10s));
    EXPECT_EQ(client->closeReason().first, 1011);
    EXPECT_EQ(client->pending(), 0u) << "no part of it reached the client as a message";
    EXPECT_TRUE(log.contains("ended short; closing the connection"));
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; }));
}

TEST_F(WebsocketAnswers, AWholeAnswerOverTheQueueBoundReachesAClientThatReads) {
    startServer(false);
    auto client = bigClient();
    client->send(R"({"Request": "bigText"})");
    auto answer = client->next(kWholeAnswerWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(answer->data)["Response"].get<std::string>().size(), 17u << 20);
    client->send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(client->next()).value("Response", ""), "1.2.3");
}

// A client that takes nothing of its answer holds up only itself, until the write time-out.
TEST_F(WebsocketAnswers, AClientThatStopsReadingIsDroppedAfterTheWriteTimeOut) {
    // Short here alone: a client that reads, but is slow to on a busy machine, is not dropped.
    options.writeTimeout = 500ms;
    startServer(false);
    sim::LogCapture log;
    auto other = admittedClient();
    WsTestClient stalled(port, false, 4096);
    stalled.send(R"({"Request": "bigAnswer"})");
    letGo();
    ASSERT_TRUE(waitStarted());
    other->send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(other->next(300ms)).value("Response", ""), "1.2.3");
    EXPECT_TRUE(eventually([&] { return socket->connectedClientsCount() == 1; }, 5s));
    EXPECT_TRUE(log.contains("does not read its messages; dropped"));
    other->send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(other->next()).value("Response", ""), "1.2.3");
}

// A client that takes nothing of its answer while another answer waits for the room it holds in
// the answer budget is dropped after the shorter hold limit, long before the write time-out.
TEST_F(WebsocketAnswers, AClientHoldingRoomOthersWaitForIsDroppedSooner) {
    // Less than one chunk: a client that does not read fills it.
    auto budget = ByteBudget::create(64 * 1024);
    options.answerBudget = budget;
    options.writeTimeout = 60s;
    options.fileHoldLimit = 500ms;
    startServer(false);
    sim::LogCapture log;
    auto other = bigClient();
    WsTestClient stalled(port, false, 4096);
    stalled.send(R"({"Request": "bigAnswer"})");
    ASSERT_TRUE(waitStarted());
    letGo();
    // Alone, it keeps its answer: nobody waits for the room.
    EXPECT_TRUE(eventually([&] { return budget->inUse() == budget->capacity(); }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(socket->connectedClientsCount(), 2u);
    other->send(R"({"Request": "bigAnswer"})");
    const auto answer = other->next(20s);
    ASSERT_TRUE(answer);
    EXPECT_GT(answer->data.size(), 16u << 20);
    EXPECT_EQ(socket->connectedClientsCount(), 1u);
    EXPECT_TRUE(log.contains("does not read its messages; dropped"));
}

// Clients from the gateway itself that open at the same moment are all admitted up to the
// client limit, and only the others are told "Server is full": none is lost in its handshake.
TEST_F(WebsocketAnswers, ABurstOfClientsIsAdmittedUpToTheLimit) {
    startServer(false);
    for (const int burst : {20, 25}) {
        SCOPED_TRACE(burst);
        // Every connection is open before the first handshake begins.
        std::latch connected(burst);
        WsTestClient::Options together;
        together.beforeHandshake = [&connected] { connected.arrive_and_wait(); };
        std::vector<std::future<std::pair<std::unique_ptr<WsTestClient>, std::string>>> opening;
        for (int i = 0; i < burst; ++i) {
            opening.push_back(std::async(std::launch::async, [this, &together] {
                std::unique_ptr<WsTestClient> client;
                try {
                    client = std::make_unique<WsTestClient>(port, together);
                } catch (const std::exception&) {
                    return std::make_pair(std::move(client), std::string("lost in its handshake"));
                }
                const auto first = client->next(5s);
                std::string outcome = first ? parseFrame(first).value("Request", "?") : "none";
                if (!first && client->waitClosed(1s)) outcome = client->closeReason().second;
                return std::make_pair(std::move(client), outcome);
            }));
        }
        std::map<std::string, int> outcomes;
        std::vector<std::unique_ptr<WsTestClient>> clients;
        for (auto& o : opening) {
            auto [client, outcome] = o.get();
            ++outcomes[outcome];
            clients.push_back(std::move(client));
        }
        EXPECT_EQ(outcomes["checkUpdate"], 20);
        EXPECT_EQ(outcomes["Server is full"], burst - 20);
        EXPECT_EQ(outcomes["checkUpdate"] + outcomes["Server is full"], burst) << "none was lost on its way in";
        clients.clear();
        ASSERT_TRUE(eventually([&] { return socket->connectedClientsCount() == 0; }));
    }
}

// A login being judged keeps its place, also when newer connections need one: the newcomer waits
// for a place of its own and gets one once the logins are through.
TEST_F(WebsocketAnswers, ALoginBeingJudgedIsNeverPushedOut) {
    options.maxPending = 2;
    startServer(true);
    holdLogins(true);
    WsTestClient first(port);
    WsTestClient second(port);
    const std::string login = Json{{"Request", "login"}, {"Params", {{"password", kTestPassword}}}}.dump();
    first.send(login);
    second.send(login);
    ASSERT_TRUE(waitLogins(2));
    // Both places hold logins being judged: the newcomer waits in the listen backlog, unanswered.
    const int third = connectLoopback(port);
    ASSERT_GE(third, 0);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(third, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    pollfd waiting{third, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 1000), 0) << "answered or closed while both places were judged";
    holdLogins(false);
    for (auto* client : {&first, &second}) {
        auto token = client->next();
        ASSERT_TRUE(token);
        EXPECT_TRUE(isToken(token->data));
    }
    pollfd answered{third, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10000), 1);
    char head[13] = {};
    EXPECT_EQ(::recv(third, head, 12, 0), 12);
    EXPECT_STREQ(head, "HTTP/1.1 101");
    ::close(third);
}

}  // namespace
}  // namespace orva::test
