#pragma once
// The USB layer as the device manager sees it: enumeration by vendor ID, configuration,
// interface 0's bulk endpoints, an open bulk pipe, and hot-plug events. libusb/libudev
// implement it for real hardware; the simulation implements it for tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/bulk_pipe.hpp"

namespace orva {

// A USB device is told apart by its bus and its address on that bus (one address is reused
// on every bus). On Windows the bus is 0 and the address is the closed library's device number.
struct UsbDeviceId {
    int bus = 0;
    int address = 0;

    friend bool operator==(const UsbDeviceId&, const UsbDeviceId&) = default;
    friend auto operator<=>(const UsbDeviceId&, const UsbDeviceId&) = default;

    // The udev device node of this device, "/dev/bus/usb/BBB/AAA".
    std::string node() const;
    // "bus/address" for log lines.
    std::string text() const;
    // Parses a device node "/dev/bus/usb/001/007" (or ".../usb/001/007"); nothing when it
    // does not end in two decimal path components.
    static std::optional<UsbDeviceId> fromNode(const std::string& devname);
};

struct UsbDeviceEntry {
    UsbDeviceId id;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// A USB error with the library's errno-style number (16 is busy, 19 no such device).
class UsbError : public std::runtime_error {
public:
    UsbError(int errorNumber, const std::string& what) : std::runtime_error(what), errorNumber_(errorNumber) {}
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

// No libusb could be loaded or initialised.
class UsbNoBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Attributes of a hot-plug event, by udev property name: ID_VENDOR_ID, ID_MODEL_ID, ID_MODEL.
using UsbAttributes = std::map<std::string, std::string>;
// device_id is the udev device node (DEVNAME).
using HotplugHandler = std::function<void(const std::string& deviceId, const UsbAttributes& info)>;

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // Every device whose device descriptor carries `vendorId`, in the library's order.
    // Throws UsbNoBackendError when no USB library is usable.
    virtual std::vector<UsbDeviceEntry> enumerate(std::uint16_t vendorId) = 0;

    // Makes the device's first configuration the active one. Throws UsbError.
    virtual void setConfiguration(const UsbDeviceId& id) = 0;

    // bEndpointAddress of every endpoint of interface 0, alternate setting 0, of the active
    // configuration, in descriptor order. Throws UsbError (or std::exception) when the
    // configuration or the interface cannot be read.
    virtual std::vector<std::uint8_t> interfaceZeroEndpoints(const UsbDeviceId& id) = 0;

    // Whether a kernel driver holds interface 0, and detaching it (macOS only needs this).
    virtual bool kernelDriverActive(const UsbDeviceId&) { return false; }
    virtual void detachKernelDriver(const UsbDeviceId&) {}

    // The bulk pipe over the given OUT and IN endpoints of interface 0. Throws UsbError.
    virtual std::shared_ptr<BulkPipe> openPipe(const UsbDeviceId& id, std::uint8_t outEndpoint,
                                               std::uint8_t inEndpoint) = 0;

    // Calls `connect`/`disconnect` once per whole USB device of any vendor that is added or
    // removed, on a thread of the backend, one event at a time, until stopHotplug().
    virtual void startHotplug(HotplugHandler connect, HotplugHandler disconnect) = 0;
    // Stops the events and joins the event thread; no handler runs after it returns.
    virtual void stopHotplug() = 0;
};

// The first OUT and the first IN endpoint, chosen by the direction bit alone (bit 7 of
// bEndpointAddress); nothing when either is missing.
struct BulkEndpointPair {
    std::uint8_t out = 0;
    std::uint8_t in = 0;
};
std::optional<BulkEndpointPair> chooseBulkEndpoints(const std::vector<std::uint8_t>& endpointAddresses);

// The device list of the maker's closed USB library on Windows, as the Windows scan and the
// dock reset use it (the data calls are the meter transport's MeterUsbLib). On other systems a
// fake stands in for it in tests.
class MeterUsbLibDevices {
public:
    virtual ~MeterUsbLibDevices() = default;
    // Writes up to `capacity` device numbers into `list` (0 is no device) and the device
    // count into `count`; 0 on success, else a failure code.
    virtual std::int32_t GetDevicesList(std::uint32_t* list, std::uint32_t capacity, std::int32_t* count) = 0;
    virtual std::int32_t ResetUSB(std::uint32_t deviceNumber) = 0;
    // The meter with that device number as a bulk pipe (its WriteData/ReadData).
    virtual std::shared_ptr<BulkPipe> openDevice(std::uint32_t deviceNumber) = 0;
};

// Loads the closed library; throws std::runtime_error("Error loading usb dll") on failure.
using MeterUsbLibLoader = std::function<std::shared_ptr<MeterUsbLibDevices>()>;

}  // namespace orva
