#pragma once
// The web UI's routes as plain functions of a request: pages behind their gates, readiness, the
// API page, the icon, static files and the diagnostic bundle. The server only moves bytes; every
// decision is made here, so gates, templates and paths are tested without sockets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "serving/client_address.hpp"
#include "web/page_gates.hpp"
#include "web/page_template.hpp"

namespace orva {

// A file already open, sent from its descriptor: whatever happens to its name meanwhile.
class OpenFile {
public:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Hands the descriptor over; this object no longer closes it.
    int release();
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

struct WebRequest {
    std::string method;  // as sent: "GET", "HEAD", "POST", ...
    std::string target;  // path and query as sent
    std::string peer;    // the socket peer's address, "" when unknown
    std::string cookie;  // the "Cookie" header
    std::string origin;  // the "Origin" header, "" when absent
    std::string host;    // the "Host" header
    bool tls = false;
};

// Work that may block for seconds (the public-address lookup, a bundle) runs on a lane of its own,
// so it never takes the threads that the other routes are answered on.
enum class WorkLane { pages, lookups, bundles };

struct WebAnswer {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A file to send from disk instead of `body`.
    std::filesystem::path file;
    std::shared_ptr<OpenFile> openFile;
    // When set, the gate has passed and the answer is made by `rest` on `restLane` instead.
    std::function<WebAnswer()> rest;
    WorkLane restLane = WorkLane::pages;
    // Sent this long after it is made; a timer waits, not a thread.
    std::chrono::milliseconds sendAfter{0};
};

// How the server goes on with a request.
enum class RouteKind { forward, answer };

// What the pages and the bundle need of the running service.
struct WebUiEnvironment {
    std::filesystem::path assetsDir;  // holds "templates" and "static"
    std::string apiPort;              // the JSON API's port as text
    std::string version;
    std::string serial;  // the gateway serial, "UNKNOWN" elsewhere
    bool alwaysToken = true;
    std::function<bool(const std::string& token)> validateToken;
    std::function<std::string()> localAddress;
    // The whole settings object, and one setting of its app section (with its default).
    std::function<Json()> settings;
    std::function<Json(const std::string& key, const Json& fallback)> setting;
    std::function<std::optional<int>()> websocketPort;
    // The meter models' facts the main page needs (each meter's type code, the setups each type
    // code takes), read without asking a meter.
    std::function<Json()> meterModels;
    // The public address; empty: no lookup (the page shows none).
    std::function<std::optional<std::string>()> publicAddress;
    // Builds the bundle: the archive's name and its open file, or an answer of its own.
    std::function<WebAnswer()> buildBundle;
    // Maps the socket peer to the address the gates judge (tests play other clients).
    PeerAddressMapper peerAddress;
};

class WebUiRoutes {
public:
    explicit WebUiRoutes(WebUiEnvironment environment);

    // Start-up of the whole service is complete: pages pass their gates from now on.
    void setManagerInitialized();
    bool managerInitialized() const { return initialized_; }

    // POST "/" is relayed to the API (unless refused); everything else is answered here.
    RouteKind kind(const WebRequest& request) const;
    // The answer to a request of kind `answer`, or the refusal of a relayed one; servers call it
    // off their io threads. What may block for seconds (the public address, the bundle) is left
    // to the answer's `rest`.
    WebAnswer answer(const WebRequest& request) const;
    // The address the gates judge for this request.
    std::string clientAddress(const WebRequest& request) const;

    const WebUiEnvironment& environment() const { return environment_; }

private:
    WebAnswer page(const std::string& name, const TemplateValues& values) const;
    // `make` run on `lane`, its errors answered as the route's `failure` answers them.
    static WebAnswer later(WorkLane lane, std::function<WebAnswer()> make,
                           std::function<WebAnswer(const std::exception&)> failure);
    WebAnswer indexPage(const PageDecision& decision) const;
    WebAnswer mainPage(const WebRequest& request) const;
    WebAnswer filesPage(const WebRequest& request) const;
    WebAnswer staticFile(const std::string& relative) const;
    WebAnswer downloadLogs(const WebRequest& request) const;
    WebAnswer loginPage() const;
    // The gates' inputs for a page view, which logs the client's address.
    GateInputs gateInputs(const WebRequest& request, const std::string& token) const;
    GateInputs judged(const WebRequest& request, const std::string& token) const;

    WebUiEnvironment environment_;
    std::atomic<bool> initialized_{false};
};

// The value of the cookie `name` in a "Cookie" header, "" when absent.
std::string cookieValue(const std::string& header, const std::string& name);
// `text` with %XX sequences decoded; none for a broken sequence or a NUL.
std::optional<std::string> percentDecoded(const std::string& text);
// The cookie header that clears the login cookie.
std::string clearedTokenCookie();
// The content type of a static file by its extension.
std::string contentTypeOf(const std::filesystem::path& file);
// A plain text answer in the pages' type.
WebAnswer textAnswer(int status, std::string body);

}  // namespace orva
