// The HTTP API against hostile and careless clients over real sockets: after each, a legitimate
// client is served within a second, and the memory stays within a bound.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_settings.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "serving/answer_budget.hpp"
#include "serving/http_body.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "support/memory.hpp"
#include "unit/api/http_test_client.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Json = Request::Json;
using test::RawConnection;

class Named : public Action {
public:
    Named(std::string name, std::function<void(Request&)> body) : body_(std::move(body)) {
        setName(std::move(name));
        setTokenRequire(EtokenRequireLevel::NeverRequire);
    }
    void execute(Request& request, const ActionExtras&) override { body_(request); }

private:
    std::function<void(Request&)> body_;
};

// Files of the tests: each request starts a producer that appends "bytes" (Params; 0: for as
// long as anybody takes them) in 64 KiB chunks, then ends the answer.
class Streams {
public:
    void start(Request& request) {
        const auto params = request.command().value("Params", Json::object());
        const std::size_t bytes = params.value("bytes", std::size_t{0});
        request.setResponseFile("data.bin");
        auto file = request.fileBytes();
        std::lock_guard lock(mutex_);
        producers_.emplace_back([file, bytes] {
            const std::string chunk(64 * 1024, 'f');
            for (std::size_t sent = 0; bytes == 0 || sent < bytes; sent += chunk.size()) {
                if (!file->append(chunk)) return;
            }
            file->setReady();
        });
    }
    // Once their answers have gone (abandoned, so every producer returns).
    void join() {
        std::lock_guard lock(mutex_);
        producers_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::jthread> producers_;
};

std::string streamRequest(std::size_t bytes = 0) {
    return test::postText(R"({"Request": "stream", "Params": {"bytes": )" + std::to_string(bytes) + "}}");
}

std::string deepJson(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

class HostileHttp : public ::testing::Test {
protected:
    void SetUp() override {
        setApiSettingReader([](const std::string& key, const Json& def) { return key == "echo" ? Json(true) : def; });
        actions = {std::make_shared<Named>("getVersion",
                                           [](Request& r) {
                                               r.add_to_Response(Json{{"Response", "1.2.3"}});
                                           }),
                   std::make_shared<Named>("hold",
                                           [this](Request& r) {
                                               ++held;
                                               while (!release) std::this_thread::sleep_for(2ms);
                                               r.add_to_Response(Json{{"Response", "held"}});
                                           }),
                   std::make_shared<Named>("stream", [this](Request& r) { streams.start(r); })};
        options.maxConnections = 16;
        options.firstByteTimeout = 300ms;
        options.headTimeout = 600ms;
        options.requestTimeout = 20s;  // long: only the head's own limit may cut slow heads
        options.peerAddress = [this](const std::string& real) {
            std::lock_guard lock(peerMutex);
            return peer.empty() ? real : peer;
        };
        options.certificateDir = "/nonexistent-orva-certificates";
    }
    void TearDown() override {
        release = true;
        server.reset();
        streams.join();
        setApiSettingReader({});
    }
    void start() {
        dispatcher = std::make_unique<InterpretInterface>(actions, DispatcherOptions{false, &tokens});
        server = std::make_unique<ClientCommunication>(0, *dispatcher, workers, options);
        server->initialize();
        port = server->port();
    }
    void setPeer(std::string address) {
        std::lock_guard lock(peerMutex);
        peer = std::move(address);
    }
    // A file request refused as busy: 503 with the refusal in words, as the pages show it.
    static void expectBusyInWords(RawConnection& client) {
        bool eof = false;
        const auto answer = test::parseAnswer(client.readAnswer(3s, &eof), eof);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        const auto body = Json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << answer.body.substr(0, 200);
        EXPECT_EQ(body.value("Request", ""), "stream");
        EXPECT_EQ(body.value("Status", ""), "error");
        EXPECT_EQ(body.value("StatusMessage", ""), kFileAnswersBusyMessage);
    }
    // How many of `downloads` stream and how many are refused as busy (each in words).
    static std::pair<int, int> streamingAndBusy(std::vector<std::unique_ptr<RawConnection>>& downloads) {
        int streaming = 0, busy = 0;
        for (auto& d : downloads) {
            const int status = d->peekStatus(3s);
            streaming += status == 200 ? 1 : 0;
            busy += status == 503 ? 1 : 0;
            if (status == 503) expectBusyInWords(*d);
        }
        return {streaming, busy};
    }

    // A legitimate client: answered, and soon.
    void expectServedWithinASecond() {
        const auto begin = std::chrono::steady_clock::now();
        const auto answer = test::roundTrip(port, test::postText(R"({"Request": "getVersion"})"), 3s);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("1.2.3"), std::string::npos) << answer.body;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    }

    TokenManager tokens;
    WorkerPool workers{4};
    std::vector<std::shared_ptr<Action>> actions;
    ClientCommunicationOptions options;
    std::unique_ptr<InterpretInterface> dispatcher;
    std::unique_ptr<ClientCommunication> server;
    int port = 0;
    std::mutex peerMutex;
    std::string peer;
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    Streams streams;
};

// Clients from `addresses` (of 127.0.0.0/8) that ask for endless files and never read them.
std::vector<std::unique_ptr<RawConnection>> nonReaders(int port, const std::vector<std::string>& addresses) {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (const auto& address : addresses) {
        clients.push_back(std::make_unique<RawConnection>(port, address));
        clients.back()->send(streamRequest());
    }
    return clients;
}

// A client that reads its whole file: its time, 0 when it did not come whole within `limit`.
std::chrono::milliseconds honestDownload(int port, const std::string& address, std::size_t bytes,
                                         std::chrono::milliseconds limit) {
    const auto begin = std::chrono::steady_clock::now();
    RawConnection client(port, address);
    client.send(streamRequest(bytes));
    bool eof = false;
    const auto answer = test::parseAnswer(client.readAnswer(limit, &eof), eof);
    bool complete = false;
    const std::string body = test::dechunk(answer.body, &complete);
    if (answer.status != 200 || !complete || body.size() != bytes) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// How many of `clients` the server has not ended: what it sent them is read, to its end if any.
int stillOpen(std::vector<std::unique_ptr<RawConnection>>& clients) {
    int open = 0;
    for (auto& client : clients) {
        bool eof = false;
        client->readAll(1s, &eof);
        open += eof ? 0 : 1;
    }
    return open;
}

// Until `done` has held for `steady` on end (the kernel's buffers of clients that do not read
// have filled), at most `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds steady = 0ms,
               std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto since = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        if (!done()) {
            since = std::chrono::steady_clock::time_point::max();
        } else if (since == std::chrono::steady_clock::time_point::max()) {
            since = now;
        }
        if (since != std::chrono::steady_clock::time_point::max() && now - since >= steady) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A request whose "Params" hold a list of `element` of about `bytes` of text.
std::string requestWithList(const std::string& element, std::size_t bytes) {
    std::string text = R"({"Request": "getVersion", "Params": {"x": [)" + element;
    while (text.size() + element.size() + 4 < bytes) text += "," + element;
    return text + "]}}";
}

// A "downloadFileList" of `count` root names in 8.3 form, as the files page sends it.
std::string rootNamesRequest(int count) {
    Json files = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(10000 + i % 10000).substr(1);
        files.push_back("/M" + number + ".DAT");
    }
    return Json{{"Request", "downloadFileList"}, {"Params", {{"device", "12345"}, {"files", files}}}}.dump();
}

// A "getFileListFromServer" of `count` file types as the files page sends them.
std::string fileTypesRequest(int count) {
    Json types = Json::array();
    for (int i = 0; i < count; ++i)
        types.push_back(std::string(1, static_cast<char>('A' + i % 26)) + "X" + std::to_string(i % 10));
    return Json{{"Request", "getVersion"}, {"Params", {{"types", types}}}}.dump();
}

// An object of about `bytes` of text whose members all have keys of their own.
std::string distinctKeysRequest(std::size_t bytes) {
    std::string text = R"({"Request": "getVersion", "x": {)";
    for (int i = 0; text.size() + 16 < bytes; ++i) {
        if (i > 0) text += ",";
        text += "\"k" + std::to_string(i) + "\":0";
    }
    return text + "}}";
}

// Bodies the parser could not take as sent: too deep, too large, too dense once parsed, of
// unknown length. Each is answered like invalid input, or, refused for the tree it would become,
// in words as the dispatcher refuses a request; the server lives on.
TEST_F(HostileHttp, DeepLargeDenseAndUnmeasuredBodies) {
    options.maxBodyBytes = 256 * 1024;
    start();
    const std::string deep = deepJson(50000);
    enum class Answer { status, ok, refusedInWords };
    struct Case {
        const char* what;
        std::string raw;
        int status;
        Answer answer = Answer::status;
    } cases[] = {
        {"50,000 levels deep", test::postText(deep), 500},
        {"deep inside a form", test::postText("payload=" + deep), 500},
        {"deep inside a request", test::postText(R"({"Request": "getVersion", "Params": {"x": )" + deep + "}}"), 500},
        {"65 levels", test::postText(R"({"Request": "getVersion", "Params": )" + deepJson(64) + "}"), 500},
        {"64 levels", test::postText(R"({"Request": "getVersion", "Params": {"x": )" + deepJson(62) + "}}"), 200,
         Answer::ok},
        // Refused while parsed, before anything judges the request or its login.
        {"a dense list of one-element lists", test::postText(requestWithList("[0]", 250 * 1024)), 200,
         Answer::refusedInWords},
        {"a dense list inside a form", test::postText("payload=" + requestWithList("[0]", 250 * 1024)), 200,
         Answer::refusedInWords},
        {"a dense list of zeros", test::postText(requestWithList("0", 250 * 1024)), 200, Answer::ok},
        {"a list of paths as long", test::postText(requestWithList("\"/Data/Project 1/REC0001.WAV\"", 250 * 1024)), 200,
         Answer::ok},
        // The files page's "select all, then ZIP" of a meter's root folder, and its file types.
        {"2,000 root 8.3 names", test::postText(rootNamesRequest(2000)), 200},
        {"10,000 root 8.3 names", test::postText(rootNamesRequest(10000)), 200},
        {"5,000 file types", test::postText(fileTypesRequest(5000)), 200, Answer::ok},
        {"10,000 file types", test::postText(fileTypesRequest(10000)), 200, Answer::ok},
        {"an object of distinct keys", test::postText(distinctKeysRequest(250 * 1024)), 200, Answer::ok},
        {"announced over the cap", "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", 413},
        {"chunked, of no length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The largest take seconds to judge under the sanitizers on a busy machine.
        const auto answer = test::roundTrip(port, c.raw, 60s);
        EXPECT_EQ(answer.status, c.status);
        if (c.answer != Answer::status) {
            Json envelope = Json::parse(answer.body, nullptr, false);
            EXPECT_TRUE(envelope.is_object()) << answer.body;
            if (!envelope.is_object()) envelope = Json::object();
            EXPECT_EQ(envelope.value("Request", ""), "getVersion");
            if (c.answer == Answer::ok) {
                EXPECT_EQ(envelope.value("Status", ""), "ok");
            } else {
                EXPECT_EQ(envelope.value("Status", ""), "error");
                EXPECT_EQ(envelope.value("StatusMessage", ""), kRequestTooLargeText);
            }
        }
        expectServedWithinASecond();
    }
}

// Bodies of many distinct keys cost what their text costs: with eight clients posting the largest
// of them, an honest request is still served. Before, each took minutes of a parsing thread (every
// key was looked up among all before it, in the parse and again in the log line and the echo), and
// the honest one waited behind them.
TEST_F(HostileHttp, BodiesOfManyKeysKeepNoOneWaiting) {
    start();
    const std::string raw = test::postText(distinctKeysRequest(kMaxRequestBytes - 100));
    std::vector<std::unique_ptr<RawConnection>> hostile;
    for (int i = 0; i < 8; ++i) {
        hostile.push_back(std::make_unique<RawConnection>(port));
        hostile.back()->send(raw);
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto answer = test::roundTrip(port, test::postText(R"({"Request": "getVersion"})"), 60s);
    EXPECT_EQ(answer.status, 200);
    // Seconds only on a busy machine under the sanitizers; minutes before.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    for (auto& h : hostile) {
        const auto refused = test::parseAnswer(h->readAnswer(60s), false);
        EXPECT_EQ(refused.status, 200);
        EXPECT_NE(refused.body.find(kRequestTooLargeText), std::string::npos) << refused.body.substr(0, 300);
    }
}

// Idle, slow-head and slow-body connections fill every place; a new client is still served, by
// closing the one that has done least. Before the fix it waited for the whole request time.
TEST_F(HostileHttp, IdleAndSlowConnectionsGiveWayToNewOnes) {
    options.firstByteTimeout = 20s;  // the places are taken for the whole test
    options.headTimeout = 20s;
    start();
    enum class Kind { idle, slowHead, slowBody };
    for (Kind kind : {Kind::idle, Kind::slowHead, Kind::slowBody}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::vector<std::unique_ptr<RawConnection>> hostile;
        for (int i = 0; i < 40; ++i) {
            hostile.push_back(std::make_unique<RawConnection>(port));
            if (kind == Kind::slowHead) hostile.back()->send("POST / HTTP/1.1\r\nHost: x");
            if (kind == Kind::slowBody) hostile.back()->send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
        }
        std::this_thread::sleep_for(100ms);
        expectServedWithinASecond();
        expectServedWithinASecond();
    }
}

// The head has a few seconds of its own, however slowly it keeps coming; a connection that sends
// nothing is closed sooner still.
TEST_F(HostileHttp, SilentAndTricklingHeadsAreCutOff) {
    start();
    RawConnection silent(port);
    RawConnection trickle(port);
    const auto begin = std::chrono::steady_clock::now();
    auto closedNow = [](RawConnection& c) {
        pollfd p{c.fd(), POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) > 0 && ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
    };
    bool silentClosed = false;
    bool trickleClosed = false;
    std::chrono::steady_clock::duration silentAfter{}, trickleAfter{};
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (std::size_t i = 0; i < head.size() && !trickleClosed; ++i) {
        trickle.send(head.substr(i, 1));
        std::this_thread::sleep_for(50ms);
        if (!silentClosed && closedNow(silent)) {
            silentClosed = true;
            silentAfter = std::chrono::steady_clock::now() - begin;
        }
        if (closedNow(trickle)) {
            trickleClosed = true;
            trickleAfter = std::chrono::steady_clock::now() - begin;
        }
    }
    EXPECT_TRUE(silentClosed);
    EXPECT_TRUE(trickleClosed);
    EXPECT_LT(silentAfter, 2s);
    EXPECT_LT(trickleAfter, 3s);
    expectServedWithinASecond();
}

// One address holds only so many connections; others, and the loopback, are still served.
TEST_F(HostileHttp, OneAddressHoldsOnlyItsShare) {
    options.maxConnections = 64;
    options.maxConnectionsPerAddress = 8;
    options.firstByteTimeout = 20s;
    start();
    sim::LogCapture log;
    setPeer("10.9.9.9");
    std::vector<std::unique_ptr<RawConnection>> hostile;
    for (int i = 0; i < 20; ++i) hostile.push_back(std::make_unique<RawConnection>(port));
    int refused = 0;
    for (auto& c : hostile) {
        bool eof = false;
        c->readAll(100ms, &eof);
        if (eof) ++refused;
    }
    EXPECT_EQ(refused, 12);
    EXPECT_EQ(log.count("API connections from 10.9.9.9 refused"), 1u);
    setPeer("10.9.9.10");
    expectServedWithinASecond();
}

// Clients that keep their connections open after an answer hold places as open connections, and
// give them up to new clients first: the bound holds, and a newcomer is still served.
TEST_F(HostileHttp, IdleKeptConnectionsGiveWayToNewClients) {
    options.maxConnections = 8;
    options.idleTimeout = 20s;  // the bound acts here, not the idle time
    start();
    std::vector<std::unique_ptr<RawConnection>> kept;
    for (int i = 0; i < 8; ++i) {
        kept.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(kept.back()->send(test::postText(R"({"Request": "getVersion"})")));
        ASSERT_EQ(test::parseAnswer(kept.back()->readAnswer(3s), false).status, 200) << i;
    }
    EXPECT_EQ(server->activeConnections(), 8u);
    std::this_thread::sleep_for(300ms);  // past their grace in the idle phase
    for (int i = 0; i < 3; ++i) expectServedWithinASecond();
    int closed = 0;
    for (auto& c : kept) closed += c->closedWithin(50ms) ? 1 : 0;
    EXPECT_GE(closed, 1);
    EXPECT_LE(server->activeConnections(), 8u);
}

// Bodies in flight share one bound: with the handlers held, bodies beyond it wait unread, and one
// that finds no room in time is answered 503. Nothing is lost: the others are served once room
// comes back.
TEST_F(HostileHttp, BodiesInFlightShareOneBound) {
    const std::string body = R"({"Request": "hold", "Params": {"pad": ")" + std::string(2500, 'p') + "\"}}";
    // One of these bodies as it is held (text and tree), and a small one.
    options.inFlightBodyBytes = requestHeldBytes(body.size() + 500);
    options.bodyRoomWait = 500ms;
    start();
    RawConnection first(port);
    first.send(test::postText(body));
    for (int i = 0; i < 200 && held < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(held, 1);
    const auto refused = test::roundTrip(port, test::postText(body), 3s);
    EXPECT_EQ(refused.status, 503);
    expectServedWithinASecond();  // a small body still fits
    RawConnection waiting(port);
    waiting.send(test::postText(body));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held, 1) << "the second body waits unread";
    release = true;
    EXPECT_EQ(test::parseAnswer(first.readAnswer(3s), false).status, 200);
    EXPECT_EQ(test::parseAnswer(waiting.readAnswer(3s), false).status, 200);
}

// Bodies that trickle take room only as their bytes come, and are cut within seconds: with six of
// them announcing the largest body, honest requests are served at once. Before, each took eight
// times its length of the bound before a byte came and held it to the request limit, and the
// honest ones were refused for want of room.
TEST_F(HostileHttp, TricklingBodiesTakeLittleRoomAndAreCut) {
    options.requestTimeout = 60s;  // the pace cuts them, not the request limit
    start();
    std::vector<std::unique_ptr<RawConnection>> tricklers;
    for (int i = 0; i < 6; ++i) {
        tricklers.push_back(std::make_unique<RawConnection>(port));
        tricklers.back()->send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBytes) + "\r\n\r\n{");
    }
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) expectServedWithinASecond();
    bool allCut = false;
    while (!allCut && std::chrono::steady_clock::now() - begin < 30s) {
        allCut = true;
        for (auto& t : tricklers) {
            if (!t->send("\"")) continue;  // cut already
            allCut = allCut && t->closedWithin(0ms);
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(allCut);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s) << "cut well before the request limit";
}

// One client address holds only its share of the bound while it holds any: its further bodies
// wait, and another address's are handled meanwhile. Before, the first address could take it all.
TEST_F(HostileHttp, OneAddressHoldsOnlyItsShareOfTheBodyBound) {
    const std::string body = R"({"Request": "hold", "Params": {"pad": ")" + std::string(100 * 1024, 'p') + "\"}}";
    options.inFlightBodyBytes = 3 * requestHeldBytes(body.size()) + 4096;  // a share is an eighth of it
    options.bodyRoomWait = 30s;
    start();
    setPeer("10.1.1.1");
    RawConnection first(port);
    first.send(test::postText(body));
    ASSERT_TRUE(waitUntil([&] { return held == 1; }));
    RawConnection second(port);
    second.send(test::postText(body));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(held, 1) << "the address's second body waits for its share";
    setPeer("10.1.1.2");
    RawConnection other(port);
    other.send(test::postText(body));
    EXPECT_TRUE(waitUntil([&] { return held == 2; }));
    release = true;
    for (auto* c : {&first, &second, &other}) EXPECT_EQ(test::parseAnswer(c->readAnswer(20s), false).status, 200);
}

// Many clients at once with the largest body taken: the resident memory grows by a bounded
// amount, not by their sum (48 bodies of 1 MiB, and the same clients again over the cap).
TEST_F(HostileHttp, ResidentMemoryStaysBoundedUnderLargeBodies) {
    options.maxConnections = 64;  // a place for each: what is shown here is the byte bound
    // Bodies pass through the bound a few at a time, and on a busy machine under the sanitizers
    // the last waits many seconds for room: no time limit may answer one before the bound does.
    constexpr auto kRoomForAll = 90s;
    options.bodyRoomWait = kRoomForAll;
    options.requestTimeout = kRoomForAll;
    start();
    // Made once and shared by the client threads, so what grows is the server's.
    const std::string padding(kMaxRequestBytes - 100, 'A');
    const std::string allowed = test::postText(R"({"Request": "hold", "Params": {"file": ")" + padding + "\"}}");
    ASSERT_LE(allowed.size() - allowed.find("\r\n\r\n") - 4, kMaxRequestBytes);
    const std::string tooLarge =
        test::postText(R"({"Request": "hold", "Params": {"file": ")" + std::string(4 * kMaxRequestBytes, 'B') + "\"}}");
    const long before = test::residentKiB();
    std::vector<std::thread> clients;
    std::atomic<int> ok{0}, refused{0};
    for (int i = 0; i < 48; ++i) {
        clients.emplace_back([&, i] {
            const auto answer = test::roundTrip(port, i % 4 == 3 ? tooLarge : allowed, kRoomForAll);
            if (answer.status == 200) ++ok;
            if (answer.status == 413) ++refused;
            if (answer.status != 200 && answer.status != 413)
                ADD_FAILURE() << "status " << answer.status << " for " << i;
        });
    }
    std::this_thread::sleep_for(500ms);
    release = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok, 36);
    EXPECT_EQ(refused, 12);
    const long grown = test::peakResidentKiB() - before;
    if (test::kResidentMemoryIsMeaningful) {
        EXPECT_LT(grown, 64 * 1024) << "KiB above the start";
    }
    expectServedWithinASecond();
}

// Requests that wait on nothing share threads of their own: with every thread of the waiting
// requests held, they are still served at once, while a further waiting request queues for its
// thread. Before, every request queued for the one pool.
TEST_F(HostileHttp, QuickRequestsNeverQueueBehindWaitingOnes) {
    actions.front()->setQuick(true);  // getVersion
    start();
    std::vector<std::unique_ptr<RawConnection>> holds;
    for (int i = 0; i < 5; ++i) {
        holds.push_back(std::make_unique<RawConnection>(port));
        holds.back()->send(test::postText(R"({"Request": "hold"})"));
    }
    ASSERT_TRUE(waitUntil([&] { return held == 4; }, 200ms));
    for (int i = 0; i < 3; ++i) expectServedWithinASecond();
    EXPECT_EQ(held, 4) << "the fifth waits for a thread of the four";
    release = true;
    for (auto& h : holds) EXPECT_EQ(test::parseAnswer(h->readAnswer(5s), false).status, 200);
}

// Downloads that are never read, from several addresses, more than there are places: file
// answers take only so many places (and so many per address), the others are told the server is
// busy, and a request from anyone else is served at once. Before the fix every place held a
// download until its write limit, and the request waited for it.
TEST_F(HostileHttp, NeverReadDownloadsLeavePlacesForRequests) {
    options.maxConnections = 16;
    options.maxFileAnswers = 4;
    options.maxFileAnswersPerAddress = 1;
    options.fileUnreadGrace = 60s;  // none of them gives way here, however slow the machine
    start();
    std::vector<std::string> addresses;
    for (int i = 0; i < 16; ++i) addresses.push_back("127.0.1." + std::to_string(1 + i % 8));
    auto downloads = nonReaders(port, addresses);
    const auto [streaming, busy] = streamingAndBusy(downloads);
    EXPECT_EQ(streaming, 4);
    EXPECT_EQ(busy, 12);
    for (int i = 0; i < 3; ++i) expectServedWithinASecond();
}

// One address is sent only its share of the file answers, though places are free: the others
// stay for other clients.
TEST_F(HostileHttp, OneAddressIsSentOnlyItsShareOfFileAnswers) {
    options.maxFileAnswers = 4;
    options.maxFileAnswersPerAddress = 2;
    start();
    auto downloads = nonReaders(port, {"127.0.8.1", "127.0.8.1", "127.0.8.1"});
    const auto [streaming, busy] = streamingAndBusy(downloads);
    EXPECT_EQ(streaming, 2);
    EXPECT_EQ(busy, 1);
    EXPECT_GT(honestDownload(port, "127.0.8.2", 1u << 20, 5s).count(), 0) << "not whole within 5 s";
}

// All places are taken by clients that do not read. A client that holds fewer answers than another
// address still gets one: that address's answer unread longest gives way. One that holds as many
// as every other address is told the server is busy. Before the fix every newcomer was.
TEST_F(HostileHttp, NonReadersGiveTheirPlacesToClientsHoldingFewer) {
    options.maxConnections = 32;
    options.maxFileAnswers = 4;
    options.maxFileAnswersPerAddress = 4;
    options.fileUnreadGrace = 300ms;
    options.fileHoldLimit = 60s;  // the budget has room for all: only giving way frees a place
    const struct Case {
        const char* what;
        std::vector<std::string> nonReaders;
        const char* newcomer;
        std::vector<bool> keptAfter;  // per non-reader: still open after the newcomer came
    } cases[] = {
        {"four addresses hold one each, a fifth holds none",
         {"127.0.9.1", "127.0.9.2", "127.0.9.3", "127.0.9.4"},
         "127.0.9.5",
         {false, true, true, true}},
        {"one address holds three: its first gives way",
         {"127.0.10.1", "127.0.10.1", "127.0.10.1", "127.0.10.2"},
         "127.0.10.3",
         {false, true, true, true}},
        {"a client holding one, against an address holding three",
         {"127.0.11.1", "127.0.11.1", "127.0.11.1", "127.0.11.2"},
         "127.0.11.2",
         {false, true, true, true}},
        {"a client holding two, against an address holding two",
         {"127.0.12.1", "127.0.12.1", "127.0.12.2", "127.0.12.2"},
         "127.0.12.2",
         {true, true, true, true}},
    };
    auto budget = makeAnswerBudget(8u << 20);
    options.answerBudget = budget;
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 0 && server->activeConnections() == 0; }))
            << budget->inUse() << " bytes, " << server->activeConnections() << " connections";
        // One at a time, so each blocks on its client before the next: the first is unread longest.
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (const auto& address : c.nonReaders) {
            clients.push_back(std::move(nonReaders(port, {address}).front()));
            const auto held = kFileAnswerUnsentBytes * clients.size();
            ASSERT_TRUE(waitUntil([&] { return budget->inUse() == held; }, 400ms));
        }
        const bool givesWay = std::count(c.keptAfter.begin(), c.keptAfter.end(), false) > 0;
        if (givesWay) {
            EXPECT_GT(honestDownload(port, c.newcomer, 1u << 20, 5s).count(), 0) << "not whole within 5 s";
        } else {
            RawConnection refused(port, c.newcomer);
            refused.send(streamRequest(1u << 20));
            EXPECT_EQ(refused.peekStatus(3s), 503);
            expectBusyInWords(refused);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            bool eof = false;
            clients[i]->readAll(givesWay && !c.keptAfter[i] ? 3s : 300ms, &eof);
            EXPECT_EQ(!eof, c.keptAfter[i]) << "non-reader " << i;
        }
    }
}

// An answer whose producer finds no room in the answer budget before its first byte gives its
// place up after a grace, with the busy answer; one that is streaming keeps it.
TEST_F(HostileHttp, AnAnswerWaitingForBudgetRoomGivesUpItsPlace) {
    auto budget = ByteBudget::create(128 * 1024);  // no shares: one client fills it
    options.answerBudget = budget;
    options.fileRoomGrace = 500ms;
    options.fileHoldLimit = 20s;
    start();
    auto holder = nonReaders(port, {"127.0.3.1"});
    ASSERT_TRUE(waitUntil([&] { return budget->inUse() == budget->capacity(); }, 300ms));
    auto waiting = nonReaders(port, {"127.0.3.2"});
    EXPECT_EQ(waiting.front()->peekStatus(4s), 503);
    EXPECT_EQ(holder.front()->peekStatus(100ms), 200);
    EXPECT_EQ(stillOpen(holder), 1);
}

// Clients that do not read hold only so much of the answer budget: their address's share, and
// that only until others wait for it. An honest download from another address goes at its own
// pace; one from an address of theirs, or with every share of the budget held, after the
// non-readers have been cut off. Before the fix the honest one waited for their write limit.
TEST_F(HostileHttp, ClientsThatDoNotReadKeepNoOtherWaiting) {
    options.maxConnections = 64;
    options.maxFileAnswers = 16;
    options.maxFileAnswersPerAddress = 4;
    options.fileHoldLimit = 500ms;
    options.fileRoomGrace = 20s;
    const struct Case {
        const char* what;
        std::vector<std::string> nonReaders;
        const char* honest;
        bool kept;  // the non-readers keep their answers: nobody waits for their room
    } cases[] = {
        {"four addresses, honest from a fifth",
         {"127.0.4.1", "127.0.4.2", "127.0.4.3", "127.0.4.4"},
         "127.0.4.9",
         true},
        {"eight addresses hold every share",
         {"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4", "127.0.6.5", "127.0.6.6", "127.0.6.7", "127.0.6.8"},
         "127.0.6.9",
         false},
        // Each waits for the room of the one before: they end one another, but hold up no other.
        {"four from one address, honest from another",
         {"127.0.5.1", "127.0.5.1", "127.0.5.1", "127.0.5.1"},
         "127.0.5.9",
         false},
        {"three from one address, honest from theirs", {"127.0.7.1", "127.0.7.1", "127.0.7.1"}, "127.0.7.1", false},
    };
    auto budget = makeAnswerBudget(512 * 1024);  // 64 KiB per address
    options.answerBudget = budget;
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitUntil([&] { return budget->inUse() == 0; }));
        auto clients = nonReaders(port, c.nonReaders);
        ASSERT_TRUE(waitUntil([&] { return budget->waiting() >= c.nonReaders.size(); }, 300ms));
        // While they wait only for room of their own, they keep their answers.
        if (c.kept) std::this_thread::sleep_for(1500ms);
        EXPECT_GT(honestDownload(port, c.honest, 1u << 20, 5s).count(), 0) << "not whole within 5 s";
        if (c.kept) {
            EXPECT_EQ(stillOpen(clients), static_cast<int>(clients.size()));
        }
    }
}

}  // namespace
}  // namespace orva
