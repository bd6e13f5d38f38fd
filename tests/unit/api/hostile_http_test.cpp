// The HTTP API against hostile and careless clients over real sockets: after each, a legitimate
// client is served within a second, and the memory stays within a bound.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "api/worker_pool.hpp"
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

std::string deepJson(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

class HostileHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        setApiSettingReader([](const std::string& key, const Json& def) {
            return key == "echo" ? Json(true) : def;
        });
        actions = {std::make_shared<Named>("getVersion",
                                           [](Request& r) {
                                               r.add_to_Response(Json{{"Response", "1.2.3"}});
                                           }),
                   std::make_shared<Named>("hold", [this](Request& r) {
                       ++held;
                       while (!release) std::this_thread::sleep_for(2ms);
                       r.add_to_Response(Json{{"Response", "held"}});
                   })};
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
        setApiSettingReader({});
    }
    void start() {
        dispatcher =
            std::make_unique<InterpretInterface>(actions, DispatcherOptions{false, &tokens});
        server = std::make_unique<ClientCommunication>(0, *dispatcher, workers, options);
        server->initialize();
        port = server->port();
    }
    void setPeer(std::string address) {
        std::lock_guard lock(peerMutex);
        peer = std::move(address);
    }
    // A legitimate client: answered, and soon.
    void expectServedWithinASecond() {
        const auto begin = std::chrono::steady_clock::now();
        const auto answer =
            test::roundTrip(port, test::postText(R"({"Request": "getVersion"})"), 3s);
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
};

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

// Bodies the parser could not take as sent: too deep, too large, too dense once parsed, of
// unknown length. Each is answered like invalid input, and the server lives on.
TEST_F(HostileHttp, DeepLargeDenseAndUnmeasuredBodies) {
    options.maxBodyBytes = 256 * 1024;
    start();
    const std::string deep = deepJson(50000);
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"50,000 levels deep", test::postText(deep), 500},
        {"deep inside a form", test::postText("payload=" + deep), 500},
        {"deep inside a request", test::postText(R"({"Request": "getVersion", "Params": {"x": )" + deep + "}}"), 500},
        {"65 levels", test::postText(R"({"Request": "getVersion", "Params": )" + deepJson(64) + "}"), 500},
        {"64 levels", test::postText(R"({"Request": "getVersion", "Params": {"x": )" + deepJson(62) + "}}"), 200},
        // Refused while parsed, before anything judges the request or its login.
        {"a dense list of zeros", test::postText(requestWithList("0", 250 * 1024)), 500},
        {"a dense list inside a form", test::postText("payload=" + requestWithList("0", 250 * 1024)), 500},
        {"a list of paths as long", test::postText(requestWithList("\"/Data/Project 1/REC0001.WAV\"", 250 * 1024)),
         200},
        // The files page's "select all, then ZIP" of a meter's root folder.
        {"2,000 root 8.3 names", test::postText(rootNamesRequest(2000)), 200},
        {"10,000 root 8.3 names", test::postText(rootNamesRequest(10000)), 200},
        {"announced over the cap", "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", 413},
        {"chunked, of no length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The largest take seconds to judge under the sanitizers on a busy machine.
        const auto answer = test::roundTrip(port, c.raw, 60s);
        EXPECT_EQ(answer.status, c.status);
        expectServedWithinASecond();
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
            if (kind == Kind::slowBody)
                hostile.back()->send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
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
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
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
    const std::string body =
        R"({"Request": "hold", "Params": {"pad": ")" + std::string(2500, 'p') + "\"}}";
    // One of these bodies as it is held (text and tree), and a small one.
    options.inFlightBodyBytes = kHeldBytesPerRequestByte * (body.size() + 500);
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
    const std::string allowed =
        test::postText(R"({"Request": "hold", "Params": {"file": ")" + padding + "\"}}");
    ASSERT_LE(allowed.size() - allowed.find("\r\n\r\n") - 4, kMaxRequestBytes);
    const std::string tooLarge = test::postText(R"({"Request": "hold", "Params": {"file": ")" +
                                                std::string(4 * kMaxRequestBytes, 'B') + "\"}}");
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

}  // namespace
}  // namespace orva
