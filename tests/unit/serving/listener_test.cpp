// The listener of every server while the process is out of descriptors: a failed accept waits
// before it tries again rather than spinning, is written once rather than each time, and the
// connection that waited in the backlog is served once descriptors are back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_server.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "web/web_ui_routes.hpp"
#include "web/web_ui_server.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// A server started on a free port of 127.0.0.1; stops when it goes.
class RunningServer {
public:
    virtual ~RunningServer() = default;
    virtual int port() const = 0;
};

class ApiServer : public RunningServer {
public:
    ApiServer() {
        ClientCommunicationOptions options;
        options.bindAddress = "127.0.0.1";
        options.certificateDir = "/nonexistent-orva-certificates";
        server_ = std::make_unique<ClientCommunication>(0, dispatcher_, workers_, options);
        server_->initialize();
    }
    int port() const override { return server_->port(); }

private:
    TokenManager tokens_;
    InterpretInterface dispatcher_{{}, DispatcherOptions{true, &tokens_}};
    WorkerPool workers_{1};
    std::unique_ptr<ClientCommunication> server_;
};

class WebServer : public RunningServer {
public:
    WebServer() {
        WebUiEnvironment environment;
        environment.assetsDir = dir_.path();
        environment.apiPort = "1";
        environment.version = "1";
        routes_ = std::make_unique<WebUiRoutes>(std::move(environment));
        WebUiServerOptions options;
        options.bindAddress = "127.0.0.1";
        options.certificateDir = dir_.path() / "certificates";
        server_ = std::make_unique<WebUiServer>(*routes_, options);
        server_->start(0);
    }
    int port() const override { return server_->port(); }

private:
    test::TempDir dir_{"orva-listener-web"};
    std::unique_ptr<WebUiRoutes> routes_;
    std::unique_ptr<WebUiServer> server_;
};

class WebsocketServer : public RunningServer {
public:
    WebsocketServer() {
        WebsocketServerOptions options;
        options.address = "127.0.0.1";
        options.certFile = dir_.path() / "cert.pem";
        options.keyFile = dir_.path() / "key.pem";
        server_ = std::make_unique<OrvaSocket>(dispatcher_, store_, options);
        server_->start(0, {});
    }
    ~WebsocketServer() override { server_.reset(); }
    int port() const override { return server_->port(); }

private:
    test::TempDir dir_{"orva-listener-ws"};
    Config config_{Config::Files{dir_.path() / "config.json", dir_.path() / "mqttConfig.json",
                                 dir_.path() / "websocketConfig.json"},
                   Json{{"app", Json::object()}, {"ui", Json::object()}}, [] {}, logger()};
    ConfigWebsocketStore store_{config_};
    TokenManager tokens_;
    InterpretInterface dispatcher_{{}, DispatcherOptions{true, &tokens_}};
    std::unique_ptr<OrvaSocket> server_;
};

// While it lives, the process can open no descriptor: the limit is set just above the highest
// one open, and the free numbers below it are taken.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : fillers_) ::close(fd);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// What came on `fd` within `limit`, up to the first read that ends with the end of a head.
std::string answerOn(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

struct ServerCase {
    const char* name;
    std::function<std::unique_ptr<RunningServer>()> start;
    const char* acceptFailed;  // the server's log line for a failed accept
    const char* acceptsAgain;  // and for the first accept after
    const char* request;
    const char* answerStart;  // of any answer: the connection was served
};

void PrintTo(const ServerCase& row, std::ostream* out) { *out << row.name; }

class Listener : public ::testing::TestWithParam<ServerCase> {};

TEST_P(Listener, FailedAcceptWaitsBeforeTheNextAndTheWaitingClientIsServedAfter) {
#if ORVA_CHECKS_TYPES_THROUGH_PIPES
    // The undefined-behaviour checker reads an object's type through a pipe of its own: with no
    // descriptor left, every virtual call fails its check. The release build runs this case.
    GTEST_SKIP() << "needs descriptors the sanitizer's type checks would take";
#endif
    const auto& row = GetParam();
    auto server = row.start();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const sockaddr_in to = test::loopbackAddress(server->port());
    // The error log opens with its first record: that needs a descriptor too.
    logger().error("Descriptors run out from here on");
    sim::LogCapture log;
    {
        DescriptorsExhausted exhausted;
        // The connection needs no new descriptor here: the kernel queues it, and every accept of
        // the server fails until the limit is back.
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        std::this_thread::sleep_for(1s);
    }
    // Every tenth of a second an accept failed: the log has the first only.
    EXPECT_EQ(log.count(row.acceptFailed), 1u);
    ASSERT_EQ(::send(client, row.request, std::strlen(row.request), MSG_NOSIGNAL),
              static_cast<ssize_t>(std::strlen(row.request)));
    EXPECT_EQ(answerOn(client, 5s).rfind(row.answerStart, 0), 0u);
    EXPECT_EQ(log.count(row.acceptsAgain), 1u);
    ::close(client);
}

const ServerCase kServers[] = {
    {"Api", [] { return std::unique_ptr<RunningServer>(std::make_unique<ApiServer>()); },
     "API server accept failed:", "API server accepts connections again; accept failed",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 "},
    {"WebUi", [] { return std::unique_ptr<RunningServer>(std::make_unique<WebServer>()); },
     "Web UI server accept failed:", "Web UI server accepts connections again; accept failed",
     "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 "},
    {"Websocket", [] { return std::unique_ptr<RunningServer>(std::make_unique<WebsocketServer>()); },
     "Websocket accept failed:", "Websocket accepts connections again; accept failed",
     "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     "HTTP/1.1 101"},
};

INSTANTIATE_TEST_SUITE_P(EveryServer, Listener, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orva
