#pragma once
// The services that the Manager starts, one seam each, so the Manager's order and messages
// are tested with fakes and a later service changes one place.

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orva {

class EventManager;

struct BroadcastSettings {
    int apiPort = 0;
    int broadcastPort = 37020;
    int intervalSeconds = 5;
    std::optional<std::string> webUiAddress;
    std::optional<std::string> serial;  // none: the machine's own identifier
    std::optional<int> webSocketPort;
    std::string version;
    // The API's scheme for the announced "url"; empty: the one the API server speaks.
    std::string apiScheme;
};

class ManagedServices {
public:
    virtual ~ManagedServices() = default;

    // The device manager: finds meters and keeps the registry. Started once the process holds
    // the single-instance lock.
    virtual void startDevices() {}

    // Web UI: starts it and gives its address; none when it does not run.
    virtual std::optional<std::string> runWebUi(int apiPort, const std::string& version) {
        (void)apiPort;
        (void)version;
        return std::nullopt;
    }
    virtual void setManagerInitialized() {}

    virtual void startLastValueStore() {}
    // The automatic downloader publishes its progress on the bus.
    virtual void handEventBusToDownloader(EventManager& bus) { (void)bus; }
    virtual void createDispatcher(EventManager& bus) { (void)bus; }
    // Each server is listening on its port when the call returns.
    virtual void startApiServer(int port) { (void)port; }
    virtual void startWebSocketServer(int port) { (void)port; }

    // The WebSocket server's notices (bus subscribers).
    virtual void reloadUi() {}
    virtual void sendTokenInvalid() {}
    virtual void sendAll(const Json& message) { (void)message; }
    virtual void sendDownloadStatus(const Json& progress) { (void)progress; }

    // MQTT publishing with a broker (`withBroker`) or only its two topic requests.
    virtual void startMqtt(bool withBroker) { (void)withBroker; }

    // The first update check's status line.
    virtual std::string updateStatusMessage() { return "Unable to check for updates"; }

    // The discovery broadcast; gives its stop function (empty when it does not run).
    virtual std::function<void()> startBroadcaster(const BroadcastSettings& settings) {
        (void)settings;
        return {};
    }

    // The diagnostic bundle check.
    virtual bool validateToken(const std::string& token) {
        (void)token;
        return false;
    }
    virtual std::string localAddress() { return "127.0.0.1"; }

    // Every registered meter is told it is disconnected (at shutdown).
    virtual void disconnectAllDevices() {}
    // Stops servers and threads, each with a bound on its wait.
    virtual void shutdown() {}
    // The service shutdown() is stopping now, for the log when it takes too long; empty when
    // none (or not known).
    virtual std::string stoppingNow() const { return {}; }
};

}  // namespace orva
