/*
 * Exercises the HTTP side of ClientCommunication end to end: a server listens on a port the system
 * picks, and raw clients send it bytes over loopback and check the answers. SetUp builds the
 * actions, and a test then calls start(), which wires them through an InterpretInterface into a
 * new server and stores its port. Actions run on the server's threads while the test thread
 * watches, so shared fixture data such as the file answer and the pretended peer address sit
 * behind mutexes. File tests send a request, wait for the action to hand over its FileAnswer and
 * then play the producer themselves. TearDown destroys the server before the data its callbacks
 * use.
 */
#include "api/client_communication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "unit/api/http_test_client.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Json = Request::Json;
using L = EtokenRequireLevel;
using test::post;

// An action whose behaviour is a lambda given by the test. It also notes the client address the
// server judged the request to come from, which is how the forwarding test sees that decision.
class Simple : public Action {
public:
    using Body = std::function<void(Request&)>;
    // An empty body is allowed: execute() then only records the address, and a request that passes
    // the token rule still gets its "ok" envelope.
    Simple(std::string name, L level, Body body = {}, bool wsOnly = false) : body_(std::move(body)) {
        setName(std::move(name));
        setTokenRequire(level);
        setWsOnly(wsOnly);
    }
    void execute(Request& request, const ActionExtras&) override {
        {
            // The lock covers just the address and is released before the body runs. Were it held
            // longer, two "slow" requests could not be in their bodies together and
            // ConnectionsInFlightAreBounded would never count 2.
            std::lock_guard lock(mutex_);
            lastClientIp_ = request.clientIp().value_or("<none>");
        }
        if (body_) body_(request);
    }
    // Requests run on several threads at once.
    std::string lastClientIp() const {
        std::lock_guard lock(mutex_);
        return lastClientIp_;
    }

private:
    Body body_;
    mutable std::mutex mutex_;
    std::string lastClientIp_;
};

// A file action: the test drives the producer through the returned answer.
struct FileScript {
    // Guards `file` and `size`, which the test thread and the thread running the action both
    // touch. `name` is read without it, so it must not change while a download may be running.
    std::mutex mutex;
    // Null until a download action has run. It keeps the last answer afterwards, so a test that
    // downloads more than once must reset it before the next request.
    std::shared_ptr<FileAnswer> file;
    std::string name = "data.bin";
    // When set, the action announces this length and the answer carries Content-Length; when
    // empty, an HTTP/1.1 answer is chunked.
    std::optional<std::uint64_t> size;
};

// Owns one server and all it refers to. Nothing listens until a test calls start(), so a test can
// still add actions or choose options first.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings are process-wide here: "echo" reads as false and any other key yields the
        // default the caller passed. TearDown puts an empty reader back so this one does not leak
        // into other tests.
        setApiSettingReader([](const std::string& key, const Json& def) { return key == "echo" ? Json(false) : def; });
        version = std::make_shared<Simple>("getVersion", L::NeverRequire, [](Request& r) {
            r.add_to_Response(Json{{"Response", "1.2.3"}});
        });
        // The token levels differ on purpose: getStatus and getMqttTopicList are the two columns
        // of the token table, and subscribeChannel is the websocket-only one.
        actions = {version, std::make_shared<Simple>("getStatus", L::requireOnWifi),
                   std::make_shared<Simple>("getMqttTopicList", L::requireOnAccessPoint),
                   std::make_shared<Simple>("subscribeChannel", L::requireOnAccessPoint, nullptr, true),
                   std::make_shared<Simple>("downloadFile", L::NeverRequire, [this](Request& r) {
                       r.setResponseFile(files.name);
                       // The expected size is set under the same lock that publishes the file, so
                       // waitForFile() cannot return an answer whose length is still to be
                       // announced.
                       std::lock_guard lock(files.mutex);
                       files.file = r.fileBytes();
                       if (files.size) files.file->setExpectedSize(*files.size);
                   })};
    }
    void TearDown() override {
        // The server must go first. `peerMutex`, `peer` and `files` are declared after `server`
        // and would be destroyed before it, while its callbacks could still use them.
        server.reset();
        setApiSettingReader({});
    }

    // Builds dispatcher and server from the current `actions`. The server keeps using the
    // dispatcher, so a test that calls this twice has to reset `server` in between, because the
    // assignment below destroys the old dispatcher.
    void start(bool alwaysToken = true, ClientCommunicationOptions options = {}) {
        dispatcher = std::make_unique<InterpretInterface>(actions, DispatcherOptions{alwaysToken, &tokens});
        // Lets a test pretend that a loopback client has another address. With `peer` empty the
        // real address passes through, so tests that never call setPeer() are judged as 127.0.0.1.
        options.peerAddress = [this](const std::string& real) {
            std::lock_guard lock(peerMutex);
            return peer.empty() ? real : peer;
        };
        if (options.certificateDir.empty()) options.certificateDir = "/nonexistent-orva-certificates";
        // Port 0 asks the system for a free port, so tests running side by side do not collide.
        // The number is known only after initialize(), hence the read of port() below.
        server = std::make_unique<ClientCommunication>(0, *dispatcher, workers, std::move(options));
        server->initialize();
        port = server->port();
    }
    // May be called while the server runs; it applies from the next time the server asks for a
    // peer address.
    void setPeer(std::string address) {
        std::lock_guard lock(peerMutex);
        peer = std::move(address);
    }
    // Polls until the download action has published its answer: 500 tries 5 ms apart, so about 2.5
    // s at the least before it gives up with null. Callers assert on the result before they use
    // it.
    std::shared_ptr<FileAnswer> waitForFile() {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(files.mutex);
                if (files.file) return files.file;
            }
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }

    // Declared ahead of the dispatcher, which holds a pointer to it, so it outlives the
    // dispatcher.
    TokenManager tokens;
    WorkerPool workers{4};
    std::shared_ptr<Simple> version;
    std::vector<std::shared_ptr<Action>> actions;
    std::unique_ptr<InterpretInterface> dispatcher;
    std::unique_ptr<ClientCommunication> server;
    int port = 0;
    std::mutex peerMutex;
    std::string peer;
    FileScript files;
};

// The same request sent as plain JSON and as a form field must give identical bodies.
TEST_F(HttpServer, JsonAndFormPostsGetTheEnvelope) {
    start();
    const auto answer = post(port, R"({"Request": "getVersion"})");
    EXPECT_EQ(answer.status, 200);
    // The client looks header names up by exact case, so the spelling matters: this answer says
    // "Content-type", while file answers and the stop's answer are checked under "Content-Type".
    EXPECT_EQ(answer.header("Content-type"), "application/json");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(answer.header("Date").empty());
    EXPECT_EQ(answer.body, R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
    EXPECT_FALSE(answer.closed);  // HTTP/1.1 keeps the connection for further requests

    // The field is found behind another one and then decoded: %7B and %7D are the braces, %22 the
    // quotes, %3A the colon and + a space, which gives {"Request": "getVersion"} again.
    const auto form = post(port, "a=1&payload=%7B%22Request%22%3A+%22getVersion%22%7D");
    EXPECT_EQ(form.status, 200);
    EXPECT_EQ(form.body, answer.body);

    const auto options = test::roundTrip(port, "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(options.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_TRUE(options.body.empty());
    EXPECT_EQ(test::roundTrip(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 501);
}

// Failures below the envelope: they show as an HTTP status with an empty body, without the
// cross-origin header that normal answers carry.
TEST_F(HttpServer, BadInputGetsItsErrorAndTheServerKeepsServing) {
    start(true, [] {
        ClientCommunicationOptions o;
        // 64 KiB is 65536 bytes, so the case of 65 * 1024 = 66560 bytes is just over the limit.
        // The case announcing 99999999 bytes sends no body at all: the announced length alone
        // earns the 413.
        o.maxBodyBytes = 64 * 1024;
        // Short enough that the stalled client further down is cut off well within the 3 s the
        // test waits for it.
        o.requestTimeout = 500ms;
        return o;
    }());
    sim::LogCapture log;
    struct Case {
        std::string raw;
        int status;
    } cases[] = {
        {test::postText(""), 500},
        {test::postText("{bad json"), 500},
        {test::postText("[1, 2]"), 500},
        {test::postText("a=1&payload="), 500},
        {test::postText("payload=%7Bnope"), 500},
        {test::postText("{\"Request\": \"x\xff\"}"), 500},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", 500},  // no Content-Length
        {test::postText(std::string(65 * 1024, 'x')), 413},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n", 413},
        {"NOT HTTP\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // A connection of its own for each case, so what one bad input does to its connection
        // cannot affect the next.
        const auto answer = test::roundTrip(port, c.raw);
        EXPECT_EQ(answer.status, c.status) << c.raw.substr(0, 60);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_TRUE(answer.header("Access-Control-Allow-Origin").empty());
    }
    EXPECT_TRUE(log.contains("Error handling request: No payload received"));

    // A client that sends half a request and then nothing is cut off; others are served.
    test::RawConnection slow(port);
    // Announces 50 bytes and sends 5, so the server is left waiting for the other 45 until
    // requestTimeout ends the wait.
    slow.send("POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"Req");
    EXPECT_EQ(post(port, R"({"Request": "getVersion"})").status, 200);
    bool eof = false;
    // `eof` is set only when the receive itself ends. Running out of the 3 s leaves it false, so
    // the check below tells a closed connection from a silent one.
    slow.readAll(3s, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(post(port, R"({"Request": "getVersion"})").status, 200);
}

// An understood request that is refused still gets HTTP 200; the error is in the JSON. Compare the
// malformed inputs above, which get a status of their own.
TEST_F(HttpServer, ErrorsOfTheRequestTravelInTheEnvelope) {
    start();
    EXPECT_EQ(Json::parse(post(port, R"({"Request": "nope"})").body)["StatusMessage"], "Unknown command");
    EXPECT_EQ(Json::parse(post(port, R"({"Request": "getStatus"})").body)["StatusMessage"], "Invalid or missing token");
    // With alwaysToken on, even loopback needs a token for this action. A valid one is sent so
    // that the refusal can only come from the websocket rule.
    const auto token = tokens.generate_token();
    const auto ws = post(port, R"({"Request": "subscribeChannel", "token": ")" + token + "\"}");
    EXPECT_EQ(ws.status, 200);
    EXPECT_EQ(Json::parse(ws.body)["StatusMessage"], "Request is websocket only");
}

// Each row pretends a peer address and sends both requests without a token, so "ok" means that
// address is exempt at that level and "error" that a token was required.
TEST_F(HttpServer, TokenRuleTableThroughThePeerSeam) {
    struct Row {
        const char* peer;
        const char* status;     // "getStatus": requireOnWifi
        const char* topicList;  // "getMqttTopicList": requireOnAccessPoint
    };
    const Row local[] = {{"127.0.0.1", "ok", "ok"},
                         {"192.168.5.1", "ok", "ok"},
                         {"192.168.5.20", "ok", "error"},
                         {"192.168.50.7", "error", "error"},
                         {"10.0.0.5", "error", "error"}};
    const Row strict[] = {{"127.0.0.1", "error", "error"},
                          {"192.168.5.1", "ok", "error"},
                          {"192.168.5.20", "ok", "error"},
                          {"10.0.0.5", "error", "error"}};
    for (bool alwaysToken : {false, true}) {
        start(alwaysToken);
        // The tables have 5 and 4 rows and so are different array types; copying them into vectors
        // gives both branches one type. The temporary lives as long as the loop.
        for (const auto& row : alwaysToken ? std::vector<Row>(std::begin(strict), std::end(strict))
                                           : std::vector<Row>(std::begin(local), std::end(local))) {
            setPeer(row.peer);
            EXPECT_EQ(Json::parse(post(port, R"({"Request": "getStatus"})").body)["Status"], row.status)
                << row.peer << " alwaysToken " << alwaysToken;
            EXPECT_EQ(Json::parse(post(port, R"({"Request": "getMqttTopicList"})").body)["Status"], row.topicList)
                << row.peer << " alwaysToken " << alwaysToken;
            // An action that never requires a token answers whatever the address, which also shows
            // the errors above come from the rule and not from the connection.
            EXPECT_EQ(Json::parse(post(port, R"({"Request": "getVersion"})").body)["Status"], "ok");
        }
        // Ends the server before the next start() replaces the dispatcher it refers to.
        server.reset();
    }
}

TEST_F(HttpServer, ForwardedAddressIsBelievedOnlyWithTheProcessSecret) {
    start();
    // The action has stored its address before the answer is sent, so reading it once post()
    // returns gives the value for this very request.
    auto judged = [&](const std::string& headers) {
        post(port, R"({"Request": "getVersion"})", headers);
        return version->lastClientIp();
    };
    const std::string secret = std::string(kForwardSecretHeader) + ": " + forwardingSecret() + "\r\n";
    EXPECT_EQ(judged("X-Real-IP: 192.168.5.20\r\n" + secret), "192.168.5.20");
    EXPECT_EQ(judged("X-Real-IP: 192.168.5.20\r\n"), "127.0.0.1");  // another local process
    EXPECT_EQ(judged("X-Real-IP: 192.168.5.20\r\n" + std::string(kForwardSecretHeader) + ": " + std::string(64, '0') +
                     "\r\n"),
              "127.0.0.1");
    EXPECT_EQ(judged(""), "127.0.0.1");
    setPeer("10.0.0.9");
    EXPECT_EQ(judged("X-Real-IP: 127.0.0.1\r\n" + secret), "10.0.0.9");  // only from loopback
}

TEST_F(HttpServer, FileAnswerStreamsChunksAsTheyComeAndEndsAfterTheFlag) {
    start(true, [] {
        ClientCommunicationOptions o;
        // Shorter than the 300 ms pause between the appends, so the server goes through at least
        // one interval without new bytes and must not take it for the end.
        o.filePollInterval = 200ms;
        return o;
    }());
    sim::LogCapture log;
    test::RawConnection client(port);
    client.send(test::postText(R"({"Request": "downloadFile"})"));
    auto file = waitForFile();
    ASSERT_TRUE(file);
    file->append("one,");
    std::this_thread::sleep_for(300ms);
    file->append("two,");
    file->append("three");
    // Set after the last append, since it tells the server that no more bytes follow.
    file->setReady();
    bool eof = false;
    const auto answer = test::parseAnswer(client.readAll(5s, &eof), eof);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"data.bin\"");
    EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(answer.header("Connection"), "close");  // a file answer ends its connection
    bool complete = false;
    // Only the joined text is compared: whether "two," and "three" arrive in one chunk or two
    // depends on timing. `complete` is true only if the terminating zero-size chunk came.
    EXPECT_EQ(test::dechunk(answer.body, &complete), "one,two,three");
    EXPECT_TRUE(complete);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(log.contains("breaking loop download"));
}

TEST_F(HttpServer, AClientThatLeavesAbandonsTheFileAnswer) {
    start(true, [] {
        ClientCommunicationOptions o;
        o.filePollInterval = 50ms;
        return o;
    }());
    std::shared_ptr<FileAnswer> file;
    {
        // The inner scope is the client's lifetime: its destructor closes the socket while the
        // answer is still unfinished.
        test::RawConnection client(port);
        client.send(test::postText(R"({"Request": "downloadFile"})"));
        file = waitForFile();
        ASSERT_TRUE(file);
        file->append("first");
    }
    // The producer learns it at its next chunks, at the latest once a write to the gone client fails.
    bool refused = false;
    // One write to a closed peer can still succeed, so blocks of 64 KiB are offered again and
    // again until append() returns false. The pauses give the server time to notice; 400 rounds
    // bound the wait.
    for (int i = 0; i < 400 && !refused; ++i) {
        refused = !file->append(std::string(65536, 'x'));
        if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(file->abandoned());
}

// A producer that marks progress without bytes (deflating an archive entry, a recording that grows
// slowly) keeps its answer open past the stall limit; one that does neither has it ended unfinished.
TEST_F(HttpServer, OnlyAProducerAtWorkKeepsItsAnswerOpen) {
    start(true, [] {
        ClientCommunicationOptions o;
        o.filePollInterval = 50ms;
        // The producer loop below takes 18 * 50 = 900 ms, three times this limit. Marking progress
        // every 50 ms stays well inside it; without marks the answer ends long before "late" is
        // appended.
        o.fileStallLimit = 300ms;
        return o;
    }());
    for (const bool marks : {true, false}) {
        {
            std::lock_guard lock(files.mutex);
            // Drops the previous round's answer; otherwise waitForFile() would return it at once
            // and the new request would get no bytes.
            files.file.reset();
        }
        test::RawConnection client(port);
        client.send(test::postText(R"({"Request": "downloadFile"})"));
        auto file = waitForFile();
        ASSERT_TRUE(file);
        file->append("early,");
        for (int i = 0; i < 18; ++i) {
            std::this_thread::sleep_for(50ms);
            if (marks) file->markProgress();
        }
        file->append("late");
        file->setReady();
        bool eof = false;
        const auto answer = test::parseAnswer(client.readAll(5s, &eof), eof);
        bool complete = false;
        const std::string body = test::dechunk(answer.body, &complete);
        // Without marks the closing chunk must be missing too, so the client can tell a stalled
        // transfer from a finished one.
        EXPECT_EQ(complete, marks);
        EXPECT_EQ(body, marks ? "early,late" : "early,");
    }
}

// A failure after the answer has begun cannot be told by the status, which stays 200. The client
// has to see it in the body: a missing last chunk, or fewer bytes than announced.
TEST_F(HttpServer, FailedTransferIsNotAWholeAnswer) {
    struct Case {
        std::optional<std::uint64_t> size;
        const char* version;
    } cases[] = {{std::nullopt, "HTTP/1.1"}, {100, "HTTP/1.1"}, {100, "HTTP/1.0"}};
    start(true, [] {
        ClientCommunicationOptions o;
        o.filePollInterval = 100ms;
        return o;
    }());
    for (const auto& c : cases) {
        {
            std::lock_guard lock(files.mutex);
            files.file.reset();
            // Set before the request goes out, because the action reads it once, when it creates
            // the answer.
            files.size = c.size;
        }
        test::RawConnection client(port);
        client.send(test::postText(R"({"Request": "downloadFile"})", "", c.version));
        auto file = waitForFile();
        ASSERT_TRUE(file);
        file->append("partial");
        // Marked before the ready flag. The other way round, the server could see a ready file
        // that has not failed yet and finish it as whole.
        file->setFailed();
        file->setReady();
        bool eof = false;
        const auto answer = test::parseAnswer(client.readAll(5s, &eof), eof);
        EXPECT_EQ(answer.status, 200);
        if (c.size) {
            EXPECT_EQ(answer.header("Content-Length"), "100");
            // 7 bytes of the announced 100 arrive, and then the connection ends.
            EXPECT_EQ(answer.body, "partial");  // short of the length: the client sees the cut
        } else {
            bool complete = true;
            EXPECT_EQ(test::dechunk(answer.body, &complete), "partial");
            EXPECT_FALSE(complete);
        }
    }
    // A whole file of known length arrives with its length.
    {
        std::lock_guard lock(files.mutex);
        files.file.reset();
        files.size = 5;
    }
    test::RawConnection client(port);
    client.send(test::postText(R"({"Request": "downloadFile"})"));
    auto file = waitForFile();
    ASSERT_TRUE(file);
    file->append("12345");
    file->setReady();
    bool eof = false;
    const auto answer = test::parseAnswer(client.readAll(5s, &eof), eof);
    EXPECT_EQ(answer.header("Content-Length"), "5");
    EXPECT_EQ(answer.body, "12345");
}

TEST_F(HttpServer, ConnectionsInFlightAreBounded) {
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    // Added before start(), which hands the list to the dispatcher. The body holds its request
    // until `release`, and `running` counts the requests that have got this far.
    actions.push_back(std::make_shared<Simple>("slow", L::NeverRequire, [&](Request&) {
        ++running;
        while (!release) std::this_thread::sleep_for(5ms);
    }));
    ClientCommunicationOptions o;
    o.maxConnections = 2;
    start(true, o);
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<test::RawConnection>(port));
        held.back()->send(test::postText(R"({"Request": "slow"})"));
    }
    // Both places serve a request (a connection still reading its request would give way).
    for (int i = 0; i < 400 && running < 2; ++i) std::this_thread::sleep_for(5ms);
    // Both places must be taken by running requests before the third client connects, or its
    // silence below would prove nothing.
    ASSERT_EQ(running, 2);
    // A third client is accepted by the kernel but not served until a slot frees.
    test::RawConnection third(port);
    third.send(test::postText(R"({"Request": "getVersion"})"));
    EXPECT_TRUE(third.readAll(300ms).empty());
    // The held clients keep their ends open, so the third has to be served without either of them
    // hanging up.
    release = true;
    bool eof = false;
    const auto answer = test::parseAnswer(third.readAnswer(5s, &eof), eof);
    EXPECT_EQ(answer.status, 200);
    for (auto& connection : held) EXPECT_EQ(test::parseAnswer(connection->readAnswer(5s), false).status, 200);
}

// ---- persistent connections ----

TEST_F(HttpServer, OneConnectionCarriesRequestsAnsweredInOrder) {
    start(false);
    const std::string version = R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})";
    test::RawConnection client(port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(test::postText(R"({"Request": "getVersion"})")));
        const auto answer = test::parseAnswer(client.readAnswer(3s), false);
        EXPECT_EQ(answer.status, 200) << i;
        EXPECT_EQ(answer.body, version) << i;
        EXPECT_TRUE(answer.header("Connection").empty()) << i;
    }
    // Pipelined in one write, the last asking to close: answered one by one in their order.
    ASSERT_TRUE(client.send(test::postText(R"({"Request": "getVersion"})") +
                            test::postText(R"({"Request": "noSuchRequest"})") +
                            "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n" +
                            test::postText(R"({"Request": "getVersion", "Params": {}})", "Connection: close\r\n")));
    // One receive may bring several answers. readAnswer() hands out the first by its length and
    // keeps the rest for the next call, so the order of these reads is the order of the answers.
    EXPECT_EQ(test::parseAnswer(client.readAnswer(3s), false).body, version);
    EXPECT_NE(test::parseAnswer(client.readAnswer(3s), false).body.find("noSuchRequest"), std::string::npos);
    EXPECT_EQ(test::parseAnswer(client.readAnswer(3s), false).header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    bool eof = false;
    // Read in a statement of its own: the order in which function arguments are evaluated is
    // unspecified, and `closed` is checked below, so `eof` must be final before it is passed on.
    const std::string lastRaw = client.readAnswer(3s, &eof);
    const auto last = test::parseAnswer(lastRaw, eof);
    EXPECT_EQ(last.body, version);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(last.closed);
}

// What keeps a connection open after its answer and what ends it.
TEST_F(HttpServer, ConnectionStaysOpenOnlyWhenTheClientAndTheAnswerAllowIt) {
    start(false);
    // `kept` is the expected fate of the connection: HTTP/1.1 stays open unless asked to close,
    // HTTP/1.0 closes unless asked to stay, and a 500 or 501 closes either way, whereas an error
    // envelope does not.
    struct Case {
        const char* what;
        std::string raw;
        int status;
        bool kept;
    } cases[] = {
        {"HTTP/1.1", test::postText(R"({"Request": "getVersion"})"), 200, true},
        {"HTTP/1.1 asking to close", test::postText(R"({"Request": "getVersion"})", "Connection: close\r\n"), 200,
         false},
        {"HTTP/1.0", test::postText(R"({"Request": "getVersion"})", "", "HTTP/1.0"), 200, false},
        {"HTTP/1.0 asking to keep it",
         test::postText(R"({"Request": "getVersion"})", "Connection: keep-alive\r\n", "HTTP/1.0"), 200, true},
        {"an error envelope", test::postText(R"({"Request": "noSuchRequest"})"), 200, true},
        {"a failure", test::postText("{not json"), 500, false},
        {"no length", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", 500, false},
        {"an unsupported method", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 501, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawConnection client(port);
        ASSERT_TRUE(client.send(c.raw));
        bool eof = false;
        const std::string answerRaw = client.readAnswer(3s, &eof);
        const auto answer = test::parseAnswer(answerRaw, eof);
        EXPECT_EQ(answer.status, c.status);
        if (c.kept) {
            EXPECT_FALSE(client.closedWithin(200ms));
            // Staying open is not enough: a second request has to be answered on the same
            // connection.
            ASSERT_TRUE(client.send(test::postText(R"({"Request": "getVersion"})", "Connection: close\r\n")));
            EXPECT_EQ(test::parseAnswer(client.readAnswer(3s), true).status, 200);
        } else {
            // readAnswer() may stop at the announced length before the close is seen, so a close
            // shortly after the answer counts as well.
            EXPECT_TRUE(answer.closed || client.closedWithin(1s));
        }
    }
}

// A client that waits for leave to send its body: HTTP/1.1 gets the interim answer first,
// HTTP/1.0 (which has none) is answered only once it sends the body anyway.
TEST_F(HttpServer, ClientExpectingToContinueIsToldSoOnlyOverHttp11) {
    start(false);
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        const std::string raw = test::postText(R"({"Request": "getVersion"})", "Expect: 100-continue\r\n", version);
        // The head includes its blank line, hence the + 4. Only this part is sent first; the body
        // is held back as a waiting client would do.
        const auto headEnd = raw.find("\r\n\r\n") + 4;
        test::RawConnection client(port);
        ASSERT_TRUE(client.send(raw.substr(0, headEnd)));
        // Takes the interim answer off the socket, so the later readAnswer() sees the final one
        // alone. The exact comparison also shows that no final answer came before the body.
        const std::string interim = client.readAll(300ms);
        EXPECT_EQ(interim, version == "HTTP/1.1" ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
        ASSERT_TRUE(client.send(raw.substr(headEnd)));
        const auto answer = test::parseAnswer(client.readAnswer(3s), false);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
    }
}

TEST_F(HttpServer, IdleConnectionsAndLongRunsAreEnded) {
    ClientCommunicationOptions o;
    // Checked from both sides: still open 100 ms after the answer, closed within 2 s.
    o.idleTimeout = 300ms;
    o.maxRequestsPerConnection = 3;
    start(false, o);
    test::RawConnection idle(port);
    ASSERT_TRUE(idle.send(test::postText(R"({"Request": "getVersion"})")));
    EXPECT_EQ(test::parseAnswer(idle.readAnswer(3s), false).status, 200);
    EXPECT_FALSE(idle.closedWithin(100ms));
    EXPECT_TRUE(idle.closedWithin(2s)) << "an idle connection is closed after its time";

    // The third request is the last of the connection's run and says so.
    test::RawConnection busy(port);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(busy.send(test::postText(R"({"Request": "getVersion"})")));
        bool eof = false;
        const std::string answerRaw = busy.readAnswer(3s, &eof);
        const auto answer = test::parseAnswer(answerRaw, eof);
        EXPECT_EQ(answer.status, 200) << i;
        // header() gives an empty string for an absent header, so answers 1 and 2 must not mention
        // the connection at all.
        EXPECT_EQ(answer.header("Connection"), i == 3 ? "close" : "") << i;
        if (i == 3) {
            EXPECT_TRUE(answer.closed);
        }
    }
}

// A stop does not wait for a request that a meter keeps: the request is answered at once that the
// service stops, and the server's state stays until its handling ends (the destructor waits).
TEST_F(HttpServer, AStopAnswersARequestStillBeingHandledAtOnce) {
    // Holds the action in the middle of its request. `entered` tells the test that handling has
    // begun, `open` lets the action go on; both sides wait on the same condition variable. Calling
    // let() twice does no harm.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        void let() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    // Shared with the action, and opened on every way out of the test before the fixture stops
    // the server.
    const auto gate = std::make_shared<Gate>();
    // Holds no object, but its deleter runs even for a null pointer, when the test body is left.
    // Without it a failed ASSERT would leave the action waiting, and TearDown would wait for the
    // server forever.
    const std::shared_ptr<void> opened(nullptr, [gate](void*) { gate->let(); });
    actions.push_back(std::make_shared<Simple>("sendRawCommand", L::NeverRequire, [gate](Request&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // Waiting releases the mutex, which is what lets the test see `entered` and later set
        // `open`.
        gate->changed.wait(lock, [&] { return gate->open; });
    }));
    start(false);
    test::RawConnection waiting(port);
    ASSERT_TRUE(waiting.send(test::postText(R"({"Request": "sendRawCommand"})")));
    {
        std::unique_lock lock(gate->mutex);
        // The stop has to meet a request inside its action, not one still on its way there.
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
    }

    sim::LogCapture log;
    const auto before = std::chrono::steady_clock::now();
    // The gate is still shut, so 100 ms cannot be enough and the result is false. The time check
    // below allows for slow machines but not for a stop that waits for the action.
    EXPECT_FALSE(server->stopWithin(100ms)) << "the request is still being handled";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    bool eof = false;
    // Read before the gate opens, so this answer comes from the stop and cannot be the action's
    // own.
    const auto answer = test::parseAnswer(waiting.readAnswer(3s, &eof), eof);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.body,
              R"({"Status":"error","StatusMessage":"OrvaLINK is stopping; the request was not finished"})");
    EXPECT_TRUE(waiting.closedWithin(2s)) << "the stop's answer ends the connection";

    // Must come before the reset: the destructor waits for the handling to end, and that ends only
    // once the gate is open. The action finishing after its request was already answered must not
    // log an error.
    gate->let();
    server.reset();
    EXPECT_FALSE(log.contains(" - ERROR - ")) << log.text();
}

TEST_F(HttpServer, BindFailureIsReportedToTheCaller) {
    start();
    // Asks for the port the fixture's server already listens on, so its own initialize() has to
    // fail; the failure must both be logged and reach the caller as an exception.
    ClientCommunication second(port, *dispatcher, workers, {});
    sim::LogCapture log;
    EXPECT_ANY_THROW(second.initialize());
    EXPECT_TRUE(log.contains("ERROR - API server could not listen on port"));
}

}  // namespace
}  // namespace orva
