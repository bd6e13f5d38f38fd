#pragma once
// The web UI as the Manager starts it: its routes over the running service, the port and scheme
// chosen at start, and the address it is reached at.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/helpers.hpp"
#include "web/web_ui_routes.hpp"

namespace orva {

class WebUiServer;

struct WebUiServiceOptions {
    // orvalink-sim: no public-address lookup.
    bool localOnly = false;
    std::function<std::optional<int>()> websocketPort;
    std::function<Json()> meterModels;
    std::function<WebAnswer()> buildBundle;
    // The server's places for connections.
    std::size_t maxConnections = 256;
};

class WebUiService {
public:
    explicit WebUiService(WebUiServiceOptions options);
    ~WebUiService();
    WebUiService(const WebUiService&) = delete;
    WebUiService& operator=(const WebUiService&) = delete;

    // Starts the server for the API on `apiPort`; the UI's address, also when the server could
    // not start (the rest of the service runs on without it). Throws when no port is free.
    std::string run(int apiPort, const std::string& version);
    void setManagerInitialized();
    void stop();

private:
    WebUiServiceOptions options_;
    std::unique_ptr<WebUiRoutes> routes_;
    std::unique_ptr<WebUiServer> server_;
    bool initialized_ = false;
};

// "https://" or "http://", the host, and ":" with the port unless it is the scheme's default.
std::string webUiAddress(bool tls, const std::string& host, int port);

// The UI's port: from 443 with TLS, from 80 without, then 3000 and up, passing over the API's
// port, which is chosen first but bound only after the UI's search.
int webUiPort(bool tls, int apiPort, std::ostream& notices, const PortProbe& isFree = is_port_free);

}  // namespace orva
