// The web UI server over real sockets: plain and TLS, HEAD, files, bounds.
#include "web/web_ui_server.hpp"

#include <gtest/gtest.h>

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
