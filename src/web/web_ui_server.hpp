#pragma once
// The web UI's HTTP(S) server: reads each browser request (bounded in size and time), hands
// pages and the bundle to a small worker pool, relays page POSTs to the API asynchronously and
// streams the answers back. Connections stay open for further requests while the browser asks
// for it; a POST's relay to the API keeps its own connection to it the same way.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "serving/request_limits.hpp"
#include "web/web_ui_routes.hpp"

namespace orva {

class ByteBudget;

struct WebUiServerOptions {
    std::string bindAddress = "0.0.0.0";
    // Holds "cert.pem" and "key.pem"; TLS when both exist. Empty: the data directory's
    // "certificates" folder.
    std::filesystem::path certificateDir;
    // The JSON API that POST "/" goes to: its port, and TLS when it speaks TLS.
    int apiPort = 0;
    bool apiTls = false;
    // The API's certificate, trusted for the relay; empty: "cert.pem" of `certificateDir`.
    std::filesystem::path apiCertificate;
    // The largest body taken from a browser: the API takes no more.
    std::size_t maxBodyBytes = kMaxRequestBytes;
    // The budget the bodies being read and relayed count against with their text, taken as it
    // comes; none: one of this server's own, of `inFlightBodyBytes`. A body that finds no room
    // reads no further, and after `bodyRoomWait` is answered 503.
    std::shared_ptr<ByteBudget> bodyBudget;
    std::size_t inFlightBodyBytes = kRelayBytesInFlight;
    std::chrono::milliseconds bodyRoomWait{10000};
    // Places for connections; when all are taken, the one that has done least gives way.
    std::size_t maxConnections = 256;
    // Connections one address may hold at once.
    std::size_t maxConnectionsPerAddress = 32;
    // From accept (TLS handshake included), or on a kept connection from the first byte of the
    // next request, to the whole request read.
    std::chrono::milliseconds requestTimeout{30000};
    // A connection kept open after an answer is closed when no further request starts this long.
    std::chrono::milliseconds idleTimeout{10000};
    // Requests answered on one connection; the last of them ends it.
    std::size_t maxRequestsPerConnection = 1000;
    // Each write of the answer.
    std::chrono::milliseconds writeTimeout{60000};
    // The relay's connection and each of its waits for the API.
    std::chrono::milliseconds forwardTimeout{60000};
    // A failed relay answers after this pause.
    std::chrono::milliseconds forwardFailurePause{1000};
    // Pages built at once.
    std::size_t workers = 4;
    // Main pages waiting for their public-address lookup at once.
    std::size_t lookupWorkers = 8;
};

class WebUiServer {
public:
    WebUiServer(WebUiRoutes& routes, WebUiServerOptions options = {});
    // Stops serving and joins its threads.
    ~WebUiServer();
    WebUiServer(const WebUiServer&) = delete;
    WebUiServer& operator=(const WebUiServer&) = delete;

    // Binds `port` (0: any) and starts the server thread. Throws PortTaken when another program
    // holds the port, and when the port or the certificates fail otherwise; may then be called again.
    void start(int port);
    void stop();

    int port() const;
    bool usesTls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva
