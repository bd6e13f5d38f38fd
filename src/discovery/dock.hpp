#pragma once
// A docking station: polls its slot list and turns the meters in its slots into devices.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/connected_devices.hpp"
#include "device/disconnectable.hpp"
#include "discovery/dock_connection.hpp"
#include "link/clock.hpp"
#include "link/connection_interface.hpp"

namespace orva {

class Dock : public disConnectable {
public:
    using DevicePtr = std::shared_ptr<disConnectable>;
    // Reads type and subtype over a docked meter's connection and makes its device; throws
    // when that fails.
    using DockedMeterFactory =
        std::function<DevicePtr(std::shared_ptr<ConnectionInterface> connection, const std::string& serial)>;

    struct Options {
        DockedMeterFactory makeMeter;
        ConnectedDevices* registry = nullptr;  // the process-wide one when null
        dockedConnection::Options connection;
        // Between two polls; the factory's 4 s unless a test shortens it.
        std::chrono::milliseconds period{0};
    };

    // Reads the station's serial over `inter` and wraps the link in its traffic log.
    Dock(std::shared_ptr<ConnectionInterface> inter, int period, Options options);
    ~Dock() override;

    void startPeriodicDock();
    void disconnected() override;

    // One poll of the slot list, as the poll thread runs it.
    void pollOnce();
    void checkForNew(const std::vector<std::string>& serials);
    void checkForRemove(const std::vector<std::string>& serials);

    std::vector<DevicePtr> dockedDevices() const;
    bool stopped() const { return stopRequested_; }
    const std::string& serial() const { return serial_; }
    const std::shared_ptr<ConnectionInterface>& link() const { return inter_; }

    std::function<void(DevicePtr)> newDevicehandler;
    std::function<void(DevicePtr)> removedDeviceHandler;

    // The serials of a slot-list reply "#7,UL,<field>,...;": empty and "0" fields are no meter.
    static std::vector<std::string> parseSlots(const std::string& reply);

private:
    void periodicDockCheck(std::stop_token stop);
    ConnectedDevices& registry() const;

    std::shared_ptr<ConnectionInterface> inter_;
    std::string serial_ = "-1";
    std::chrono::milliseconds period_;
    Options options_;
    mutable std::mutex devicesMutex_;
    std::vector<DevicePtr> dockedDevices_;
    std::atomic<bool> stopRequested_{false};
    std::mutex waitMutex_;
    std::condition_variable_any wake_;
    std::jthread t_;
};

}  // namespace orva
