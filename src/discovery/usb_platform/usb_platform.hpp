#pragma once
// What the device manager does apart on each operating system: the USB scan, the hot-plug
// event's IDs and the removal of what was unplugged. One implementation per platform, chosen
// once from the system the manager works for; the books of known devices stay the manager's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/operating_system.hpp"
#include "discovery/usb_backend.hpp"

namespace orva {

// A device a scan opened, for the manager to create.
struct OpenedUsbDevice {
    std::shared_ptr<BulkPipe> pipe;
    UsbDeviceId id;
};

// The device manager's books as a platform's scan and removal use them.
class UsbDeviceBook {
public:
    virtual ~UsbDeviceBook() = default;
    // Known, or waiting out the back-off of a failure: a scan passes it over untouched.
    virtual bool knownOrWaiting(const UsbDeviceId& id) = 0;
    // Interface 0's bulk pipe of a configured libusb device; the device is known from the moment
    // its endpoints are read. Nothing when that fails (logged and counted as a failure).
    virtual std::optional<OpenedUsbDevice> openInterfaceZero(const UsbDeviceId& id) = 0;
    // A device the platform opened by its own means, known from now on.
    virtual OpenedUsbDevice take(std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) = 0;
    virtual void noteFailure(const UsbDeviceId& id) = 0;
    virtual std::vector<UsbDeviceId> dev_nodes() const = 0;
    // Known nodes and devices that failed, each once.
    virtual std::vector<UsbDeviceId> knownAndFailedNodes() const = 0;
    // The device at `id` has gone: it is no known node, its failures are forgotten and a
    // creation still running for it registers nothing.
    virtual void forgetNode(const UsbDeviceId& id) = 0;
    // Removes the meters and docking stations whose USB device `gone` names.
    virtual void removeMetersAt(const std::function<bool(const UsbDeviceId&)>& gone) = 0;
};

class UsbPlatform {
public:
    virtual ~UsbPlatform() = default;
    // One scan for the maker's devices the book does not know yet, opened in bus order.
    virtual std::vector<OpenedUsbDevice> _update_usb_devices(UsbDeviceBook& book) = 0;
    // A device of the maker was unplugged (`device_id` as the hot-plug event names it): its
    // meters leave and the book forgets it.
    virtual void _usb_disconnect(UsbDeviceBook& book, const std::string& device_id) = 0;
    // A hot-plug event's vendor or model ID as four hexadecimal digits.
    virtual std::string eventId(const std::string& attribute) const { return attribute; }
};

// Linux, Windows (through the maker's closed library), macOS, and the default for every other
// system.
std::unique_ptr<UsbPlatform> makeUsbPlatform(const OperatingSystem& os, std::shared_ptr<UsbBackend> backend,
                                             std::uint16_t vendorId, MeterUsbLibLoader loadLib);

}  // namespace orva
