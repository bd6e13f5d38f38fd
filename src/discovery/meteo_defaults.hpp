#pragma once
// The weather station as the service runs it: the FTDI adapter found through the system's
// serial ports, its USB identity from sysfs, and "meteo.orv" in the data directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "discovery/meteo.hpp"

namespace orva {

// The USB device (bus and address) that carries the serial port `port` (/dev/ttyUSB0), read
// from sysfs under `sysRoot`; nothing when the port is not on USB.
std::optional<UsbDeviceId> usbDeviceOfSerialPort(const std::string& port,
                                                 const std::filesystem::path& sysRoot = "/sys");

// Options for the station in the data directory `dataDir`; reports go to `publish`.
MeteoOptions defaultMeteoOptions(const std::filesystem::path& dataDir, std::function<void(const MeteoReport&)> publish);

}  // namespace orva
