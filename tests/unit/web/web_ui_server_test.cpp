// The web UI server over real sockets: plain and TLS, HEAD, files, bounds.
#include "web/web_ui_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/files.hpp"
#include "unit/api/http_test_client.hpp"
#include "unit/api/self_signed_certificate.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A socket to the server from `source`: any address of 127.0.0.0/8 is the loopback's.
int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = test::loopbackAddress(0);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    const sockaddr_in to = test::loopbackAddress(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` on `fd` and reads until the server closes (or `limit`); "" when it reset.
std::string exchange(int fd, const std::string& request, std::chrono::milliseconds limit) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

class Server : public ::testing::Test {
protected:
    void start(bool tls, const std::function<void(WebUiEnvironment&)>& more = {}) {
        std::filesystem::create_directories(dir_.path() / "static");
        std::ofstream(dir_.path() / "static" / "app.js") << "let x = 1;";
        if (tls) {
            std::filesystem::create_directories(dir_.path() / "certificates");
            test::writeSelfSignedCertificate(dir_.path() / "certificates" / "cert.pem",
                                             dir_.path() / "certificates" / "key.pem");
        }
        WebUiEnvironment environment;
        environment.assetsDir = dir_.path();
        environment.apiPort = "1";
        environment.version = "1";
        if (more) more(environment);
        routes_ = std::make_unique<WebUiRoutes>(std::move(environment));
        WebUiServerOptions options;
        options.bindAddress = "127.0.0.1";
        options.certificateDir = dir_.path() / "certificates";
        options.requestTimeout = 1s;
        server_ = std::make_unique<WebUiServer>(*routes_, options);
        server_->start(0);
        ASSERT_EQ(server_->usesTls(), tls);
    }

    test::TempDir dir_{"orva-webui"};
    std::unique_ptr<WebUiRoutes> routes_;
    std::unique_ptr<WebUiServer> server_;
};

TEST_F(Server, PlainAnswersHeadAndFiles) {
    start(false);
    const int port = server_->port();
    auto ready = test::roundTrip(port, "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ready.status, 500);
    EXPECT_EQ(ready.body, "OrvaLINK is not ready");
    EXPECT_EQ(ready.header("Content-Type"), "text/html; charset=utf-8");
    auto head = test::roundTrip(port, "HEAD /static/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
    auto file = test::roundTrip(port, "GET /static/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(file.body, "let x = 1;");
    EXPECT_EQ(file.header("Content-Type"), "text/javascript; charset=utf-8");
    const auto missing = test::roundTrip(port, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(missing.status, 404);
    const auto garbage = test::roundTrip(port, "garbage\r\n\r\n");
    EXPECT_EQ(garbage.status, 400);
    // No other site frames the pages, and no browser second-guesses a type: on every answer.
    for (const auto* answer :
         std::initializer_list<const test::HttpAnswer*>{&ready, &head, &file, &missing, &garbage}) {
        SCOPED_TRACE(answer->statusLine);
        EXPECT_EQ(answer->header("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(answer->header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(Server, SilentClientIsClosedAfterTheRequestTimeOut) {
    start(false);
    test::RawConnection silent(server_->port());
    bool eof = false;
    const auto begin = std::chrono::steady_clock::now();
    silent.readAll(5s, &eof);
    EXPECT_TRUE(eof);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

// 300 idle sockets from the loopback, from one address or spread under the per-address cap over
// ten: a browser from another address that comes right after them is served, never reset. The
// loopback is capped like any address, and a newcomer that finds every place taken waits for
// one to give way.
TEST_F(Server, BrowserIsServedRightAfterThreeHundredIdleLoopbackSockets) {
    start(false);
    const struct {
        int sources;
        std::size_t closedAtLeast;  // refused at once for their address's cap
    } cases[] = {{1, 300 - 32}, {10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sources);
        std::vector<int> idle;
        for (int i = 0; i < 300; ++i)
            idle.push_back(connectFrom("127.0.0." + std::to_string(1 + i % c.sources), server_->port()));
        const int browser = connectFrom("127.0.2.1", server_->port());
        ASSERT_GE(browser, 0);
        const std::string answer =
            exchange(browser, "GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
        EXPECT_NE(answer.find("OrvaLINK is not ready"), std::string::npos) << answer;
        std::size_t closed = 0;
        for (const int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (fd < 0 || (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)) ++closed;
        }
        EXPECT_GE(closed, c.closedAtLeast);
        ::close(browser);
        for (const int fd : idle) ::close(fd);
    }
}

// Work held until the test lets it go, counting who waits for it.
class Hold {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

// Bundles that build and lookups that hang take threads of their own: "/ready" and a static file
// are answered while they are all still held, and every held request is answered once let go.
TEST_F(Server, ReadinessAndFilesAreAnsweredWhileBundlesBuildAndLookupsHang) {
    Hold bundles;
    Hold lookups;
    std::filesystem::create_directories(dir_.path() / "templates");
    std::ofstream(dir_.path() / "templates" / "index.html") << "index {{ public_ip }}";
    start(false, [&](WebUiEnvironment& environment) {
        environment.alwaysToken = false;
        environment.buildBundle = [&bundles] {
            bundles.wait();
            return textAnswer(200, "bundle");
        };
        environment.publicAddress = [&lookups] {
            lookups.wait();
            return std::optional<std::string>("203.0.113.7");
        };
    });
    // Also when a check fails: nothing may still wait for the holds when they go.
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        bundles.release();
        lookups.release();
        server_.reset();
    });
    routes_->setManagerInitialized();
    struct Held {
        std::unique_ptr<test::RawConnection> connection;
        const char* expected;
    };
    std::vector<Held> held;
    for (int i = 0; i < 8; ++i) {
        for (const auto& [target, expected] :
             {std::pair{"/download-logs", "bundle"}, std::pair{"/", "index 203.0.113.7"}}) {
            held.push_back({std::make_unique<test::RawConnection>(server_->port()), expected});
            held.back().connection->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        }
    }
    ASSERT_TRUE(bundles.waitForWaiting(1));
    ASSERT_TRUE(lookups.waitForWaiting(8));

    const auto ready = test::roundTrip(server_->port(), "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ready.body, "OrvaLINK is ready");
    const auto file = test::roundTrip(server_->port(), "GET /static/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(file.body, "let x = 1;");

    bundles.release();
    lookups.release();
    for (auto& h : held) {
        const auto answer = test::parseAnswer(h.connection->readAnswer(), false);
        EXPECT_EQ(answer.body, h.expected);
    }
}

// The pause before a bundle's answer is a timer: the bundles' thread goes on to the next bundle
// while the first answer waits.
TEST_F(Server, TheBundlesPauseHoldsNoThread) {
    std::atomic<int> built{0};
    start(false, [&](WebUiEnvironment& environment) {
        environment.alwaysToken = false;
        environment.buildBundle = [&built] {
            WebAnswer answer = textAnswer(200, "bundle " + std::to_string(++built));
            if (built == 1) answer.sendAfter = std::chrono::hours(1);
            return answer;
        };
    });
    test::RawConnection first(server_->port());
    first.send("GET /download-logs HTTP/1.1\r\nHost: x\r\n\r\n");
    for (auto end = std::chrono::steady_clock::now() + 10s; built == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    const auto second = test::roundTrip(server_->port(), "GET /download-logs HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(second.body, "bundle 2");
    bool eof = false;
    EXPECT_EQ(first.readAll(50ms, &eof), "");
}

TEST_F(Server, TlsWithTheDataDirectorysCertificates) {
    start(true);
    const std::string url = "https://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_EQ(run("curl -sk -m 5 " + url + "/ready"), "OrvaLINK is not ready");
    routes_->setManagerInitialized();
    EXPECT_EQ(run("curl -sk -m 5 -o /dev/null -w '%{http_code}' " + url + "/ready"), "200");
    // Plain HTTP to the TLS port gets nothing.
    EXPECT_EQ(test::roundTrip(server_->port(), "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", 3s).status, 0);
}

}  // namespace
}  // namespace orva
