#pragma once
// Starts the service from a temporary data directory and talks to it over real sockets.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace orva::e2e {

using namespace std::chrono_literals;

struct HttpReply {
    int status = 0;
    std::string body;
    std::string headers;  // the header lines as they came
    Json json() const { return Json::parse(body); }
    // The value of a header, its name in any case; empty when there is none.
    std::string header(const std::string& name) const;
    bool chunked = false;
    bool complete = true;  // a chunked body ended with its last chunk
};

// A blocking HTTP/1.1 exchange with 127.0.0.1:port; throws on connection failure.
HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = {},
                      std::chrono::milliseconds timeout = 10s);
HttpReply postJson(int port, const Json& request, const std::string& target = "/");

// An HTTP/1.1 request sent to 127.0.0.1:port, its reply read later.
class SentRequest {
public:
    SentRequest(int port, const std::string& method, const std::string& target, const std::string& body);
    ~SentRequest();
    SentRequest(const SentRequest&) = delete;
    SentRequest& operator=(const SentRequest&) = delete;
    // Whether the server has read everything sent (its end of the connection holds nothing unread).
    bool readByServer() const;
    // Reads the reply until the server closes the connection.
    HttpReply reply(std::chrono::milliseconds timeout = 10s);

private:
    int fd_;
    int port_;
    int localPort_ = 0;
};

// One WebSocket client on 127.0.0.1:port.
class WebSocketClient {
public:
    explicit WebSocketClient(int port);
    ~WebSocketClient();
    void send(const Json& message);
    void sendText(const std::string& text);
    // The next text message, or none when nothing came within `timeout`.
    std::optional<Json> receive(std::chrono::milliseconds timeout = 5s);
    // The next message as it came, text or bytes.
    std::optional<std::string> receiveRaw(std::chrono::milliseconds timeout = 5s, bool* binary = nullptr);

private:
    struct Impl;
    Impl* impl_;
};

// Whether something accepts connections on 127.0.0.1:port.
bool portAnswers(int port);
// A port nobody listens on now.
int freePort();
// Waits until meter `serial` answers file requests on the API at `port`, asking with one that
// leaves the transfers' chunk size alone (a status request would make them use small chunks for
// 5 minutes). False when it does not within `timeout`.
bool waitForMeterFiles(int port, const std::string& token, const std::string& serial,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

struct ServiceOptions {
    Json simDevices = Json::array();
    std::optional<Json> config;  // "config.json"; none: the defaults
    // Extra files beside the executable (names may hold folders): name -> content, and which of
    // them are executable. The build's restart program lies beside the executable unless a
    // "restart" is given here.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> executables;
    // Environment entries of the service, over the test's own (XDG_DATA_HOME, PATH,
    // KD72_SERIAL, ...). XDG_DATA_HOME defaults to "data-home" in the service's folder, so the
    // update folder never lands in the user's home.
    std::vector<std::pair<std::string, std::string>> environment;
    // The service's limit on open descriptors, soft and hard; none: the test's own.
    std::optional<std::size_t> openFileLimit;
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    // A second copy started from the same folder as `first`.
    static Service sameFolderAs(const Service& first);
    ~Service();
    Service(Service&&) noexcept;
    Service(const Service&) = delete;

    // Before start(): the variable as the service's environment will hold it.
    void setEnvironment(const std::string& name, const std::string& value);
    void start();
    // Waits for the service's own exit; its status, or none on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    // SIGTERM, then waits for the exit.
    std::optional<int> terminate(std::chrono::milliseconds timeout = 10s);
    bool running() const;
    pid_t pid() const { return pid_; }

    // After the service asked for a restart: waits for its exit and for the copy that the
    // restart program started, which is not the test's child; from then on running(),
    // terminate() and waitExit() act on that copy (whose exit status cannot be known: 0 once it
    // has ended). False when no copy came within `timeout`.
    bool followRestart(std::chrono::milliseconds timeout = 20s);
    // The processes running this service's executable now, children of the test or not.
    std::vector<pid_t> copiesRunning() const;

    // Waits until standard output holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 15s) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 15s) const;
    std::string output() const;
    std::string errors() const;
    std::string log() const;

    const std::filesystem::path& folder() const { return folder_; }
    // The update folder of a service on Linux: $XDG_DATA_HOME/OrvaLINK/update.
    std::filesystem::path updateFolder() const;
    void writeSimDevices(const Json& devices) const;

private:
    struct SecondCopy {};
    explicit Service(SecondCopy) {}
    std::filesystem::path folder_;
    bool ownsFolder_ = false;
    std::string tag_;
    pid_t pid_ = -1;
    bool adopted_ = false;  // pid_ is a copy a restart started, not the test's child
    std::vector<std::pair<std::string, std::string>> environment_;
    std::optional<std::size_t> openFileLimit_;
};

// Where a LoggedInService listens: 0 takes a free port. The web UI stays off unless asked for.
struct ServicePorts {
    int api = 0;
    int ws = 0;
    bool activeUI = false;
};

// A service whose API and WebSocket ports are set in its settings, and a client logged in to it.
class LoggedInService {
public:
    explicit LoggedInService(ServiceOptions options, ServicePorts ports = {});
    // Starts the service, waits until it is ready and logs in: ASSERT_TRUE(start()) in SetUp.
    ::testing::AssertionResult start();
    ::testing::AssertionResult logIn();
    Json call(const Json& command, std::chrono::milliseconds timeout = 10s) const;
    // `name` with the token and `params`.
    Json envelope(const std::string& name, Json params = Json::object()) const;
    Json request(const std::string& name, Json params = Json::object(), std::chrono::milliseconds timeout = 10s) const;
    // The reply as it came, for answers that are files.
    HttpReply post(const std::string& name, Json params) const;
    int apiPort() const { return ports_.api; }
    int wsPort() const { return ports_.ws; }
    const std::string& token() const { return token_; }
    Service& service() { return *service_; }
    const Service& service() const { return *service_; }

private:
    ServicePorts ports_;
    std::unique_ptr<Service> service_;
    std::string token_;
};

// Whether `done` holds within `limit`, asking every `every`.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 15s, std::chrono::milliseconds every = 100ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return false;
}

}  // namespace orva::e2e
