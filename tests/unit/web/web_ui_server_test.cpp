// The web UI server over real sockets: plain and TLS, HEAD, files, bounds.
#include "web/web_ui_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <fstream>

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
    void start(bool tls) {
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
    EXPECT_EQ(test::roundTrip(port, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    EXPECT_EQ(test::roundTrip(port, "garbage\r\n\r\n").status, 400);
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
