#pragma once
// The services of the running gateway behind the Manager's seams: the device manager, the
// latest-value store, the dispatcher, the HTTP API and WebSocket servers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/managed_services.hpp"
#include "core/constants.hpp"
#include "remote/cloud_link_settings.hpp"
#include "remote/update_setup.hpp"

namespace orva {

class UsbBackend;
class WebUiService;
struct ServerPlaces;

// Bounds of file answers and archives other than the service's own (none: those); orvalink-sim
// takes shorter ones from its "sim-limits.json", so tests need not wait minutes for them.
struct FileAnswerLimits {
    std::optional<std::chrono::milliseconds> producerStall;  // nothing added, no progress marked
    std::optional<std::chrono::milliseconds> clientStall;    // nothing taken while the producer waits
    std::optional<std::uint64_t> spillPerArchive;
    std::optional<std::uint64_t> spillTotal;
};

struct GatewayOptions {
    // The USB backend; null: the real one over libusb and udev.
    std::shared_ptr<UsbBackend> backend;
    // The update server; none: the build's.
    std::optional<UpdateServerAddress> updateServer;
    // The meters' cloud links; none: no meter gets one.
    std::optional<CloudLinkSettings> cloudLink = CloudLinkSettings{};
    // The NTP servers of the trusted time; none: the machine's clock stands and none is asked.
    std::vector<std::string> timeServers = ntpServers();
    // orvalink-sim: nothing asked of or sent to other machines (no public-address lookup, the
    // discovery broadcast on loopback only), and while "sim-hold-ready" lies in the data
    // directory the last step of start-up waits.
    bool localOnly = false;
    FileAnswerLimits fileAnswers;
};

class GatewayServices : public ManagedServices {
public:
    explicit GatewayServices(GatewayOptions options = {});
    ~GatewayServices() override;

    void startDevices() override;
    std::optional<std::string> runWebUi(int apiPort, const std::string& version) override;
    void setManagerInitialized() override;
    void startLastValueStore() override;
    void createDispatcher(EventManager& bus) override;
    void startApiServer(int port) override;
    void startWebSocketServer(int port) override;
    void handEventBusToDownloader(EventManager& bus) override;
    void sendDownloadStatus(const Json& progress) override;
    void startMqtt(bool withBroker) override;

    void reloadUi() override;
    void sendTokenInvalid() override;
    void sendAll(const Json& message) override;

    std::string updateStatusMessage() override;

    std::function<void()> startBroadcaster(const BroadcastSettings& settings) override;

    bool validateToken(const std::string& token) override;
    std::string localAddress() override;

    void disconnectAllDevices() override;
    void shutdown() override;
    std::string stoppingNow() const override;

private:
    const std::shared_ptr<const UpdateSetup>& updates();
    void makeDownloader();
    WebUiService& webUi();
    const ServerPlaces& serverPlaces();

    struct Parts;
    GatewayOptions options_;
    std::unique_ptr<Parts> parts_;
    std::atomic<const char*> stoppingNow_{nullptr};
};

}  // namespace orva
