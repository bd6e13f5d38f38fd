/*
 * Scans through the USB backend and handles an unplug by the bus and address in the event's node
 * path. Removal takes the meters away first, then the book's entry, and its errors end in the log
 * instead of reaching the caller.
 */
#include "discovery/usb_platform/linux_usb_platform.hpp"

#include <algorithm>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"

namespace orva {

LinuxUsbPlatform::LinuxUsbPlatform(std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId)
    : backend_(std::move(backend)), vendorId_(vendorId) {}

std::vector<OpenedUsbDevice> LinuxUsbPlatform::_update_usb_devices(UsbDeviceBook& book) {
    logger().info("Updating USB devices using Linux-specific method");
    // Not guarded here: an exception from the enumeration, such as a missing USB library, reaches
    // the caller.
    const auto devices = backend_->enumerate(vendorId_);
    logger().info("Detected " + std::to_string(devices.size()) + " devices");
    std::vector<OpenedUsbDevice> opened;
    for (const auto& device : devices) {
        if (book.knownOrWaiting(device.id)) continue;
        try {
            backend_->setConfiguration(device.id);
        } catch (const std::exception&) {
            // The meter may be configured already; the active configuration tells.
        }
        if (auto o = book.openInterfaceZero(device.id)) opened.push_back(std::move(*o));
    }
    return opened;
}

void LinuxUsbPlatform::_usb_disconnect(UsbDeviceBook& book, const std::string& device_id) {
    try {
        const auto id = UsbDeviceId::fromNode(device_id);
        if (!id) throw std::runtime_error("no USB address in " + logSafe(device_id, 64));
        // Comes before the check for a known node, so meters at this address leave even when the
        // book does not list it.
        book.removeMetersAt([&](const UsbDeviceId& origin) { return origin == *id; });
        // Copied before forgetNode(), which takes the node out of the book; a later copy would
        // make each removal look like an unknown device.
        const auto known = book.dev_nodes();
        book.forgetNode(*id);
        if (std::find(known.begin(), known.end(), *id) == known.end())
            throw std::runtime_error(id->text() + " is not a known device");
    } catch (const std::exception& e) {
        logger().error(std::string("Disconnecting usb device ") + e.what());
    }
}

}  // namespace orva
