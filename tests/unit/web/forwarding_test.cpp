// POST "/" of the web UI relayed to the API: over a real server, against a raw stub API (to see
// the bytes that arrive) and against the real HTTP(S) API server (to see the token rule applied
// to the browser).

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "serving/client_address.hpp"
#include "serving/request_limits.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "support/files.hpp"
#include "unit/api/http_test_client.hpp"
#include "unit/api/self_signed_certificate.hpp"
#include "web/web_ui_server.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// The value of the field `name` in a message head ("" when absent).
std::string fieldOf(const std::string& head, const std::string& name) {
    // Starts at the line break that ends the start line, so that line is never taken for a field.
    // `at` always points to the break before the line being read, and the loop ends when nothing
    // follows it. Names are compared with their case, and the first match wins.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const auto next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.substr(0, colon) == name) {
            const auto value = line.find_first_not_of(' ', colon + 1);
            // A field that is present but blank gives the same "" as an absent one.
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        at = next;
    }
    return {};
}

// One request per connection: records what came and answers `answer` (then closes).
class StubApi {
public:
    StubApi() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose a free port, and getsockname reads the choice back into
        // port_.
        sockaddr_in addr = test::loopbackAddress(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket already listens and the port is known. A client that
        // connects before the thread reaches accept simply waits in the queue.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag is set first, shutdown then wakes a thread blocked in accept,
    // and the descriptor is closed only after the join, so that run() never uses a number the
    // system has given to another file.
    ~StubApi() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // The answer stays in force for all later requests until it is replaced.
    void answer(std::string raw) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(raw);
    }
    // The last request as it arrived, or "" before the first. run() stores it before it sends the
    // reply, so once a test holds a relayed answer this is the request that caused it.
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Serves connections strictly one after another. Each is closed after its answer, so a relay
    // that wants to send a second request must connect again.
    void run() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string in;
            char buffer[65536];
            // npos means that the head is still incomplete. Afterwards it is the full message
            // size: for "POST / HTTP/1.1", "Content-Length: 2" and the body "{}", the blank line
            // is found at 34, so 34 + 4 + 2 = 40 bytes are awaited.
            std::size_t want = std::string::npos;
            while (want == std::string::npos || in.size() < want) {
                pollfd p{fd, POLLIN, 0};
                // Five seconds of silence, or a closed connection, end the reading. What has come
                // so far is still recorded and answered.
                if (::poll(&p, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<std::size_t>(n));
                const auto end = in.find("\r\n\r\n");
                if (want == std::string::npos && end != std::string::npos) {
                    const std::string length = fieldOf(in.substr(0, end + 2), "Content-Length");
                    want = end + 4 + (length.empty() ? 0 : std::stoul(length));
                }
            }
            std::string reply;
            {
                // The lock covers only the exchange of strings. Sending happens outside it, so a
                // slow or very large reply does not block answer() or received().
                std::lock_guard lock(mutex_);
                received_ = in;
                reply = answer_;
            }
            std::size_t done = 0;
            while (done < reply.size()) {
                // With MSG_NOSIGNAL a peer that has gone away gives an error here and not a
                // SIGPIPE that would end the test program. A partial send continues from `done`.
                const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    std::string received_;
    std::thread thread_;
};

class Forwarding : public ::testing::Test {
protected:
    // Copies options_ when called, so a test has to set its limits before start(). The address,
    // certificate and API settings given here override whatever options_ holds for them.
    void start(int apiPort, bool apiTls = false, std::filesystem::path apiCertificate = {}) {
        WebUiEnvironment environment;
        environment.assetsDir = dir_.path();
        environment.apiPort = std::to_string(apiPort);
        environment.version = "1";
        // Evaluated when the server asks for an address, so changing peer_ between requests makes
        // the same loopback client appear to come from elsewhere. An empty peer_ keeps the real
        // address.
        environment.peerAddress = [this](const std::string& real) { return peer_.empty() ? real : peer_; };
        routes_ = std::make_unique<WebUiRoutes>(std::move(environment));
        WebUiServerOptions options = options_;
        options.bindAddress = "127.0.0.1";
        // Nothing creates this folder, and post() speaks plain HTTP to the web server even when
        // the API behind it uses TLS.
        options.certificateDir = dir_.path() / "no-certificates";
        options.apiPort = apiPort;
        options.apiTls = apiTls;
        options.apiCertificate = std::move(apiCertificate);
        server_ = std::make_unique<WebUiServer>(*routes_, options);
        server_->start(0);
    }
    // `headers` goes in directly before the blank line, so each field in it must bring its own
    // line break: "X-Custom: kept\r\n". Without one the blank line would be lost and the body read
    // as part of the head.
    test::HttpAnswer post(const std::string& body, const std::string& headers = "",
                          std::chrono::milliseconds wait = 20s) {
        return test::roundTrip(server_->port(),
                               "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n" + headers + "\r\n" + body,
                               wait);
    }

    test::TempDir dir_{"orva-forward"};
    WebUiServerOptions options_;
    std::string peer_;
    // The server is built from *routes_. Members are destroyed in reverse order, so declaring the
    // routes first keeps them alive until the server is gone.
    std::unique_ptr<WebUiRoutes> routes_;
    std::unique_ptr<WebUiServer> server_;
};

TEST_F(Forwarding, SpoofedAddressFieldsReplacedEverythingElseUnchanged) {
    StubApi api;
    start(api.port());
    peer_ = "10.0.0.5";
    // The first three fields are ones the relay must set itself, and the client tries to supply
    // them. Connection names X-Hop, which makes that field valid for this one hop only, so it must
    // not reach the API. The body is deliberately not JSON: the relay has to pass it on unread.
    const auto answer = post("not json {",
                             "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\nX-Orva-Forward-Secret: guess\r\n"
                             "Cookie: token=abc; x=1\r\nContent-Type: text/plain\r\nX-Custom: kept\r\n"
                             "Connection: close, X-Hop\r\nX-Hop: dropped\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{}");
    const std::string got = api.received();
    // The head keeps its blank line, so its size is also the offset at which the body begins.
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    EXPECT_EQ(got.substr(head.size()), "not json {");
    EXPECT_EQ(got.rfind("POST / HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_EQ(fieldOf(head, "X-Real-IP"), "10.0.0.5");
    EXPECT_EQ(fieldOf(head, "X-Forwarded-For"), "10.0.0.5");
    // The guess sent by the client must be replaced by the process's own value, not merely joined
    // by a second field, since fieldOf returns the first match.
    EXPECT_EQ(fieldOf(head, std::string(kForwardSecretHeader)), forwardingSecret());
    EXPECT_EQ(fieldOf(head, "Cookie"), "token=abc; x=1");
    EXPECT_EQ(fieldOf(head, "Content-Type"), "text/plain");
    EXPECT_EQ(fieldOf(head, "X-Custom"), "kept");
    EXPECT_EQ(fieldOf(head, "X-Hop"), "");
    EXPECT_EQ(fieldOf(head, "Content-Length"), "10");
    EXPECT_EQ(head.find("127.0.0.1\r\nX-Forwarded"), std::string::npos);
}

TEST_F(Forwarding, ApiAnswersRelayedWithTheirStatusFieldsAndBody) {
    StubApi api;
    start(api.port());
    struct Case {
        const char* raw;
        int status;
        const char* body;
    };
    // An empty error answer, an answer with fields meant for one hop only, and a chunked one whose
    // pieces of 3 and 2 bytes must come out as "abcde".
    const Case cases[] = {
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500, ""},
        {"HTTP/1.1 404 Not Found\r\nX-End: 2\r\nKeep-Alive: timeout=5\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
         "Content-Length: 3\r\n\r\nabc",
         404, "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
    };
    for (const auto& c : cases) {
        api.answer(c.raw);
        const auto answer = post("{}");
        EXPECT_EQ(answer.status, c.status) << c.raw;
        std::string body = answer.body;
        // The relay may frame the body either way. Chunks are decoded and must end properly;
        // otherwise the stated length must equal the bytes received.
        if (answer.header("Transfer-Encoding") == "chunked") {
            bool complete = false;
            body = test::dechunk(answer.body, &complete);
            EXPECT_TRUE(complete);
        } else {
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(body.size()));
        }
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(answer.header("Keep-Alive"), "");
        EXPECT_EQ(answer.header("X-Hop"), "");
        // None of the stub's answers has these two fields, so the web server must have added them
        // itself.
        EXPECT_EQ(answer.header("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(post("{}").header("X-End"), "");  // the last answer had none
    api.answer(cases[1].raw);
    EXPECT_EQ(post("{}").header("X-End"), "2");
}

TEST_F(Forwarding, ApiThatClosesAfterEachAnswerServesEveryRequestOfOneBrowserConnection) {
    StubApi api;
    start(api.port());
    // The browser's connection stays open over all four requests while the stub closes its side
    // after each one, so a relay that reused its old API connection would fail from the second
    // request on.
    test::RawConnection browser(server_->port());
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(browser.send(request)) << i;
        const auto answer = test::parseAnswer(browser.readAnswer(10s), false);
        EXPECT_EQ(answer.status, 200) << i;
        EXPECT_EQ(answer.body, "{}") << i;
    }
}

TEST_F(Forwarding, CutApiAnswerNeverLooksComplete) {
    StubApi api;
    start(api.port());
    // The last chunk of size 0 is missing, so the API's answer breaks off after "abc". Ending it
    // properly on the browser's side would pass a cut answer off as a whole one.
    api.answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    auto answer = post("{}");
    // Set to true beforehand, so the check passes only if dechunk itself reports the missing end.
    bool complete = true;
    test::dechunk(answer.body, &complete);
    EXPECT_FALSE(complete) << answer.body;
    // Here 100 bytes are promised and 3 come. The promise is passed on unchanged, which lets the
    // browser notice the shortfall.
    api.answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    answer = post("{}");
    EXPECT_EQ(answer.header("Content-Length"), "100");
    EXPECT_LT(answer.body.size(), 100u);
}

TEST_F(Forwarding, LargeAnswerByteIdentical) {
    StubApi api;
    start(api.port());
    std::string big(20u * 1024 * 1024, '\0');
    // The product alone repeats every 256 bytes. The shifted index changes every 512, so
    // neighbouring blocks differ: byte 0 is 0 while byte 512 is 1. A block that is sent twice or
    // swapped with its neighbour therefore shows.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    api.answer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(big.size()) + "\r\n\r\n" + big);
    // Relaying 20 MiB takes seconds of work under the sanitizers, many on a busy machine.
    const auto answer = post("{}", "", 90s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), big.size());
    // Compared as a plain truth value, because EXPECT_EQ would print both 20 MiB strings on a
    // mismatch.
    EXPECT_TRUE(answer.body == big);
}

TEST_F(Forwarding, ApiDownAnswersTheFailureAfterAPause) {
    // A port with no listener, so the relay's connection attempt is refused at once and the second
    // measured below is the server's own pause.
    const int nobody = test::freeLoopbackPort();
    start(nobody);
    sim::LogCapture log;
    const auto begin = std::chrono::steady_clock::now();
    const auto answer = post("{\"Request\":\"getVersion\"}");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Error forwarding request");
    EXPECT_TRUE(log.contains("Failed to forward POST request:")) << log.text();
}

TEST_F(Forwarding, BodyOverTheCapIsRefused) {
    StubApi api;
    start(api.port());
    // Only the head is sent. A declared length one byte over the cap must be enough for the
    // refusal, without waiting for a body that never comes.
    const auto answer = test::roundTrip(server_->port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                             std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n");
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(api.received(), "");
}

// The relay's bodies count against a bound with their text, taken as the text comes: a body that
// finds no room is answered 503 before a byte of it is read, and one that trickles is cut within
// seconds, after which bodies are relayed again. Before, the UI read every body with no bound and
// held a trickling one for the whole request time.
TEST_F(Forwarding, BodiesTakeRoomAsTheyComeAndTricklingOnesAreCut) {
    StubApi api;
    options_.inFlightBodyBytes = kBodyFirstShare;  // one body's first share fills it
    options_.bodyRoomWait = 500ms;
    options_.requestTimeout = 60s;  // the pace cuts it, not the request limit
    start(api.port());
    // Declares the largest permitted body but sends a single byte, so its first share occupies all
    // the room there is.
    test::RawConnection trickler(server_->port());
    const auto begin = std::chrono::steady_clock::now();
    trickler.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMaxRequestBytes) +
                  "\r\n\r\n{");
    // Gives the server time to charge the trickler's body first. Otherwise the next request could
    // take the room and be relayed.
    std::this_thread::sleep_for(200ms);
    const auto refused = post("{\"Request\":\"getVersion\"}", "", 5s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(api.received(), "") << "nothing was relayed";
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - begin < 30s) {
        // Sends one more byte each turn and waits up to 250 ms for the close, about four bytes a
        // second. The connection is thus never silent, and only a rule about pace can end it
        // before the 60 s request limit.
        cut = !trickler.send("\"") || trickler.closedWithin(250ms);
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s) << "cut well before the request limit";
    // The room held by the cut body must have been given back, or this request would get 503 as
    // well.
    EXPECT_EQ(post("{\"Request\":\"getVersion\"}").status, 200);
}

// The real API server behind the relay: it judges the browser's address.
class Action_ : public Action {
public:
    explicit Action_(std::string* seen) : seen_(seen) {
        setName("whoami");
        // The test below shows the effect: the action runs without a token for a loopback browser
        // and is refused for other addresses.
        setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    }
    void execute(Request& request, const ActionExtras&) override {
        *seen_ = request.clientIp().value_or("");
        request.add_to_Response(Request::Json{{"Response", "seen"}});
    }

private:
    // Points into the fixture, which must outlive the action. It is written while the API handles
    // a request and read by the test after the answer has arrived.
    std::string* seen_;
};

class ForwardingToTheApi : public Forwarding, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The parameter chooses TLS. In the plain run the certificate folder is never created, and
        // the API server then comes up without TLS, which the last line of SetUp confirms.
        if (GetParam()) {
            std::filesystem::create_directories(dir_.path() / "api-certificates");
            test::writeSelfSignedCertificate(dir_.path() / "api-certificates" / "cert.pem",
                                             dir_.path() / "api-certificates" / "key.pem");
        }
        dispatcher_ = std::make_unique<InterpretInterface>(
            std::vector<std::shared_ptr<Action>>{std::make_shared<Action_>(&seen_)},
            DispatcherOptions{false, &tokens_});
        ClientCommunicationOptions options;
        options.bindAddress = "127.0.0.1";
        options.certificateDir = dir_.path() / "api-certificates";
        api_ = std::make_unique<ClientCommunication>(0, *dispatcher_, workers_, options);
        api_->initialize();
        ASSERT_EQ(api_->usesTls(), GetParam());
    }
    // The relaying server goes first, then the API it connects to. Left to the destructors the
    // order would be reversed, since the members of this class are destroyed before those of the
    // base class, which owns server_.
    void TearDown() override {
        server_.reset();
        api_.reset();
    }

    std::string seen_;
    TokenManager tokens_;
    WorkerPool workers_{2};
    // Declared before api_, which is built from it, and so destroyed after it. The same holds for
    // workers_ and tokens_ above.
    std::unique_ptr<InterpretInterface> dispatcher_;
    std::unique_ptr<ClientCommunication> api_;
};

TEST_P(ForwardingToTheApi, TokenRuleAppliesToTheBrowser) {
    start(api_->port(), GetParam(), dir_.path() / "api-certificates" / "cert.pem");
    struct Case {
        const char* peer;
        const char* spoof;
        const char* status;
    };
    // The spoofed field always claims the opposite of the real peer, so if the API believed the
    // browser's own X-Real-IP, every expected status would flip. The third peer shows that an
    // address in a private network counts as remote too.
    const Case cases[] = {
        {"127.0.0.1", "10.0.0.5", "ok"},
        {"10.0.0.5", "127.0.0.1", "error"},
        {"192.168.5.23", "127.0.0.1", "error"},
    };
    for (const auto& c : cases) {
        peer_ = c.peer;
        seen_.clear();
        const auto answer = post("{\"Request\":\"whoami\"}", std::string("X-Real-IP: ") + c.spoof + "\r\n");
        // A refusal for a missing token also travels as HTTP 200. The verdict is in the "Status"
        // member of the reply.
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto reply = Request::Json::parse(answer.body);
        EXPECT_EQ(reply["Status"], c.status) << c.peer << " " << answer.body;
        if (std::string(c.status) == "ok") {
            EXPECT_EQ(seen_, c.peer);
        }
    }
}

TEST_P(ForwardingToTheApi, OverTlsOnlyTheApisOwnCertificateIsTrusted) {
    if (!GetParam()) GTEST_SKIP() << "plain API";
    std::filesystem::create_directories(dir_.path() / "other");
    test::writeSelfSignedCertificate(dir_.path() / "other" / "cert.pem", dir_.path() / "other" / "key.pem");
    // The relay is told to expect a certificate other than the one the API presents, so the
    // connection must fail before a request is sent. The browser gets the same answer as when the
    // API is down, and seen_ stays empty because the action never ran.
    start(api_->port(), true, dir_.path() / "other" / "cert.pem");
    const auto answer = post("{\"Request\":\"whoami\"}");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Error forwarding request");
    EXPECT_EQ(seen_, "");
}

std::string whoamiRequest() {
    const std::string body = "{\"Request\":\"whoami\"}";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Why an answer read from `browser` is not the API's answer to "whoami" ("" when it is).
std::string notWhoamiAnswer(test::RawConnection& browser) {
    const auto answer = test::parseAnswer(browser.readAnswer(10s), false);
    if (answer.status != 200) return "status " + std::to_string(answer.status) + ": " + answer.head;
    // Parsing without exceptions gives a discarded value for bad JSON. This helper also runs in
    // browser threads, where an uncaught exception would end the test program.
    const auto reply = Request::Json::parse(answer.body, nullptr, false);
    if (reply.is_discarded() || reply.value("Response", "") != "seen") return "body " + answer.body;
    return {};
}

TEST_P(ForwardingToTheApi, OneBrowserConnectionCarriesRequestsOneByOneAndPipelined) {
    options_.idleTimeout = 500ms;
    start(api_->port(), GetParam(), dir_.path() / "api-certificates" / "cert.pem");
    test::RawConnection browser(server_->port());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(browser.send(whoamiRequest())) << i;
        ASSERT_EQ(notWhoamiAnswer(browser), "") << "request " << i;
    }
    // Three requests in a single write. The server must keep the bytes it reads beyond the first
    // request, or the later answers would never come.
    ASSERT_TRUE(browser.send(whoamiRequest() + whoamiRequest() + whoamiRequest()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(notWhoamiAnswer(browser), "") << "pipelined " << i;
    // Still open shortly after the last answer, then closed once the idle limit of 500 ms has
    // passed.
    EXPECT_FALSE(browser.closedWithin(100ms));
    EXPECT_TRUE(browser.closedWithin(3s)) << "an idle browser connection ends";
}

TEST_P(ForwardingToTheApi, ManyBrowserConnectionsAtOnceAndOneAfterAnother) {
    options_.maxConnections = 8;
    start(api_->port(), GetParam(), dir_.path() / "api-certificates" / "cert.pem");
    constexpr int kBrowsers = 4;
    constexpr int kRequests = 25;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b) {
        // `b` is captured by value because the loop changes it while the threads run. Everything
        // else is shared by reference and outlives the threads, which are joined below.
        browsers.emplace_back([&, b] {
            test::RawConnection browser(server_->port());
            for (int i = 0; i < kRequests; ++i) {
                std::string why = browser.send(whoamiRequest()) ? notWhoamiAnswer(browser) : "send failed";
                if (why.empty()) continue;
                // Threads only collect their failures under the lock, and the test reports them
                // after the joins. A browser stops at its first failure, since later answers on
                // that connection would mean little.
                std::lock_guard lock(mutex);
                failures.push_back("browser " + std::to_string(b) + " request " + std::to_string(i) + ": " + why);
                return;
            }
        });
    }
    for (auto& browser : browsers) browser.join();
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Ended connections give their places back: far more than the server holds at once.
    for (int i = 0; i < 5 * static_cast<int>(options_.maxConnections); ++i) {
        test::RawConnection browser(server_->port());
        ASSERT_TRUE(browser.send(whoamiRequest()));
        ASSERT_EQ(notWhoamiAnswer(browser), "") << "connection " << i;
    }
}

// Runs each test of the suite twice, with names ending in Plain and Tls. The certificate test
// skips itself in the plain run.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ForwardingToTheApi, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace orva
