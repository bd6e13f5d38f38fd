#pragma once
// The device manager: finds the maker's meters on USB at start and on hot-plug, creates
// their devices, keeps the registry, runs docking stations and the weather station, and
// removes devices when they go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/operating_system.hpp"
#include "device/connected_devices.hpp"
#include "discovery/closable_pipe.hpp"
#include "discovery/dock.hpp"
#include "discovery/meteo.hpp"
#include "discovery/usb_backend.hpp"
#include "discovery/usb_platform/usb_platform.hpp"

namespace orva {

// The automatic downloader as the device manager uses it: it takes up each new meter and
// lets it go when it leaves. The default does nothing.
class AutoDownloadRegistrar {
public:
    virtual ~AutoDownloadRegistrar() = default;
    virtual void addDevice(const std::string& serial, const std::string& name,
                           const std::shared_ptr<disConnectable>& device) {
        (void)serial, (void)name, (void)device;
    }
    virtual void removeDevice(const std::string& serial) { (void)serial; }
};

// What a new USB device turned out to be: a meter or a docking station.
struct NewDevice {
    std::shared_ptr<disConnectable> meter;
    std::shared_ptr<Dock> dock;
};

struct DeviceCommunicationOptions {
    std::shared_ptr<UsbBackend> backend;
    // Chooses the USB platform: how a scan finds the meters, how a hot-plug event names them,
    // what an unplug removes.
    OperatingSystem os = OperatingSystem::of(OsKind::Linux);
    std::uint16_t vendorId = 0;
    // Builds the transport over the pipe, reads type and subtype and makes the meter or the
    // docking station (whose handlers the manager sets). Throws when the type read fails.
    std::function<NewDevice(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id)> createDevice;
    // Starts a registered meter's loop (the device's startLoop()).
    std::function<void(disConnectable& meter)> startLoop;
    // The meter's display name for the automatic downloader.
    std::function<std::string(disConnectable& meter)> displayName;
    std::shared_ptr<AutoDownloadRegistrar> afd;
    // The weather-station search; null for none.
    std::function<std::shared_ptr<Meteo>()> makeMeteo;
    // Windows: the maker's closed USB library.
    MeterUsbLibLoader loadLib;
    ConnectedDevices* registry = nullptr;  // the process-wide one when null
    // A device that failed its creation is tried again after this, doubling up to the cap, for
    // meters still starting up; after the last attempt it waits to be unplugged.
    std::chrono::milliseconds retryFirst{2000};
    std::chrono::milliseconds retryMax{60000};
    int maxCreationAttempts = 3;
    bool firstScanOnThread = true;
};

class DeviceCommunication : private UsbDeviceBook {
public:
    explicit DeviceCommunication(DeviceCommunicationOptions options);
    ~DeviceCommunication() override;
    DeviceCommunication(const DeviceCommunication&) = delete;
    DeviceCommunication& operator=(const DeviceCommunication&) = delete;

    // One scan of the USB buses for the maker's devices not handled yet; returns when the
    // devices it found are created (or have failed). Plug and unplug handling of other devices
    // goes on meanwhile: devices are created outside the manager's lock, on a thread of the scan's
    // own.
    void update_usb_devices();

    // Registers a new meter: registry, loop start, automatic download. A meter whose serial
    // is registered already, or is no acceptable serial, is refused; one whose loop fails to
    // start is removed again (and the error passed on).
    void addDevice(const std::shared_ptr<disConnectable>& d);
    void removedDevice(const std::shared_ptr<disConnectable>& device);

    std::vector<std::shared_ptr<disConnectable>> kxDevices() const;
    std::vector<std::shared_ptr<disConnectable>> parse_devices(const std::vector<SerialKey>& requested = {}) const;

    ConnectedDevices& connectedDevices() const { return registry_; }
    const std::shared_ptr<AutoDownloadRegistrar>& afd() const { return options_.afd; }
    std::vector<UsbDeviceId> dev_nodes() const override;
    std::vector<std::shared_ptr<Dock>> docks() const;

    // The hot-plug handlers (the backend calls them on its event thread).
    void _on_usb_connect(const std::string& device_id, const UsbAttributes& device_info);
    void _on_usb_disconnect(const std::string& device_id, const UsbAttributes& device_info);

    // Waits until the first scan has ended (tests and orderly start-up).
    void waitFirstScan();

    // The service stops: no more hot-plug events, scans or registrations, and every meter link
    // the manager opened is closed, so each thread still talking to a meter ends at its next
    // exchange. Waits up to `bound` for the creations under way; false when one still waits for
    // an answer in flight (a meter's time-out): it ends with the process, and the manager must
    // outlive it. A second call only waits again.
    bool stop(std::chrono::milliseconds bound);
    bool stopping() const { return stopping_.load(); }

private:
    struct Failure {
        int attempts = 0;
        std::chrono::steady_clock::time_point nextTry;
        bool givenUp = false;  // tried no more until unplugged
    };
    struct Creation {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void _initialize();
    void createMeteo();
    // The pipe as the manager hands it on: closable at the stop.
    std::shared_ptr<BulkPipe> closable(std::shared_ptr<BulkPipe> pipe);
    void _Device_Connected(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id);
    // Enumerates and opens under the manager's lock; creating is left to the caller.
    std::vector<OpenedUsbDevice> scanForNewDevices();
    // Creates the opened devices in order on a thread of their own; waits for it when `wait`.
    void createDevices(std::vector<OpenedUsbDevice> opened, bool wait);
    void createAt(const std::shared_ptr<BulkPipe>& pipe, const UsbDeviceId& id);
    void forgetNode(const UsbDeviceId& id) override;
    // Takes the device for this scan: a known node, being created.
    void claim(const UsbDeviceId& id);
    std::vector<UsbDeviceId> knownAndFailedNodes() const override;
    std::optional<OpenedUsbDevice> openInterfaceZero(const UsbDeviceId& id) override;
    OpenedUsbDevice take(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) override;
    bool knownOrWaiting(const UsbDeviceId& id) override;
    void noteFailure(const UsbDeviceId& id) override;
    void removeMetersAt(const std::function<bool(const UsbDeviceId&)>& gone) override;
    void registerAt(const std::shared_ptr<disConnectable>& d, const UsbDeviceId& id);
    void retryLoop(std::stop_token stop);
    void pruneEndedDocks();
    bool isMaker(const std::string& vendorText) const;

    DeviceCommunicationOptions options_;
    ConnectedDevices& registry_;
    const std::unique_ptr<UsbPlatform> platform_;
    // One lock over every scan and removal: one device is never opened twice.
    std::recursive_mutex scanMutex_;
    mutable std::mutex nodesMutex_;
    std::vector<UsbDeviceId> dev_nodes_;
    std::map<UsbDeviceId, Failure> failures_;
    // Devices being created, and whether each was unplugged meanwhile.
    std::map<UsbDeviceId, bool> creating_;
    struct DockEntry {
        std::shared_ptr<Dock> dock;
        UsbDeviceId id;
    };
    mutable std::mutex docksMutex_;
    std::vector<DockEntry> docks_;
    std::mutex registerMutex_;
    mutable std::mutex originsMutex_;
    std::map<const disConnectable*, UsbDeviceId> origins_;
    std::mutex retryMutex_;
    std::condition_variable_any retryWake_;
    unsigned retryGeneration_ = 0;
    bool scanRequested_ = false;  // a hot-plug event asks the retry thread for a scan
    std::mutex creationsMutex_;
    std::vector<Creation> creations_;
    bool firstScanDone_ = false;
    std::mutex firstScanMutex_;
    std::condition_variable firstScanCv_;
    bool hotplugStarted_ = false;
    std::atomic<bool> stopping_{false};
    std::mutex pipesMutex_;
    std::vector<std::weak_ptr<ClosablePipe>> pipes_;
    std::jthread retryThread_;
    std::jthread firstScan_;
};

}  // namespace orva
