#pragma once
// The device manager as the service runs it: meters become Device objects through the device
// factory, docking stations Dock objects whose docked meters are Devices too, and the weather
// station is searched on the system's serial ports.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/device_environment.hpp"
#include "discovery/device_communication.hpp"

namespace orva {

struct DevicesManagerSetup {
    // The real libusb/udev backend when null; the simulated one in tests and the e2e build.
    std::shared_ptr<UsbBackend> backend;
    OperatingSystem os = OperatingSystem::of(OsKind::Linux);
    // The maker's USB vendor ID (a setting of the device manager).
    std::uint16_t vendorId = 0;
    // What every meter is made with (measurement sink, cloud link, settings, registry).
    DeviceEnvironment environment;
    std::shared_ptr<AutoDownloadRegistrar> afd;
    // Where weather reports go; with none, no weather station is searched.
    std::function<void(const MeteoReport&)> publishMeteo;
    // The data directory, for "meteo.orv".
    std::filesystem::path dataDir;
    MeterUsbLibLoader loadLib;
    bool firstScanOnThread = true;
};

DeviceCommunicationOptions devicesManagerOptions(DevicesManagerSetup setup);

// The registered meters as Device objects, oldest first.
std::vector<std::shared_ptr<Device>> registeredMeters(const DeviceCommunication& manager);

}  // namespace orva
