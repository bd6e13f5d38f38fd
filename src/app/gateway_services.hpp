#pragma once
// The services of the running gateway behind the Manager's seams: the device manager, the
// latest-value store, the dispatcher, the HTTP API and WebSocket servers.

#include <memory>
#include <optional>

#include "app/managed_services.hpp"
#include "remote/update_setup.hpp"

namespace orva {

class UsbBackend;

struct GatewayOptions {
    // The USB backend; null: the real one over libusb and udev.
    std::shared_ptr<UsbBackend> backend;
    // The update server; none: the build's.
    std::optional<UpdateServerAddress> updateServer;
};

class GatewayServices : public ManagedServices {
public:
    explicit GatewayServices(GatewayOptions options = {});
    ~GatewayServices() override;

    void startDevices() override;
    void startLastValueStore() override;
    void createDispatcher(EventManager& bus) override;
    void startApiServer(int port) override;
    void startWebSocketServer(int port) override;
    void startMqtt(bool withBroker) override;

    void reloadUi() override;
    void sendTokenInvalid() override;
    void sendAll(const Json& message) override;

    std::string updateStatusMessage() override;

    bool validateToken(const std::string& token) override;

    void disconnectAllDevices() override;
    void shutdown() override;

private:
    const std::shared_ptr<const UpdateSetup>& updates();

    struct Parts;
    GatewayOptions options_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace orva
