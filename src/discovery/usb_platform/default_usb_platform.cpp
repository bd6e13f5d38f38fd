/*
 * Scans for one vendor's devices through the USB backend, sets each new one's configuration and
 * has the book open its interface 0. A device that fails is left out and the scan goes on with the
 * next.
 */
#include "discovery/usb_platform/default_usb_platform.hpp"

#include "core/logger.hpp"

namespace orva {

DefaultUsbPlatform::DefaultUsbPlatform(std::string osName, std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId)
    : osName_(std::move(osName)), backend_(std::move(backend)), vendorId_(vendorId) {}

std::vector<OpenedUsbDevice> DefaultUsbPlatform::_update_usb_devices(UsbDeviceBook& book) {
    logger().info("Updating USB devices using default method for " + osName_);
    std::vector<UsbDeviceEntry> devices;
    try {
        devices = backend_->enumerate(vendorId_);
    } catch (const UsbNoBackendError&) {
        logger().error("FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.");
        return {};
    }
    std::vector<OpenedUsbDevice> opened;
    for (const auto& device : devices) {
        // The book is asked first, so a device already known or waiting is not configured again.
        if (book.knownOrWaiting(device.id) || !configure(device.id)) continue;
        if (auto o = book.openInterfaceZero(device.id)) opened.push_back(std::move(*o));
    }
    return opened;
}

bool DefaultUsbPlatform::configure(const UsbDeviceId& id) {
    try {
        // Runs inside the try block so that a failure to free the interface is logged and skips
        // this device instead of ending the scan.
        prepareInterfaceZero(id);
        backend_->setConfiguration(id);
    } catch (const UsbError& e) {
        // UsbError is caught ahead of its base std::exception because only it carries the number
        // that tells busy from a real failure.
        if (e.errorNumber() == 16) return true;  // busy: configured already
        logger().error("Error setting configuration for device " + std::to_string(id.address) + ": " + e.what());
        return false;
    } catch (const std::exception& e) {
        logger().error("Unhandled error during device configuration for " + std::to_string(id.address) + ": " +
                       e.what());
        return false;
    }
    return true;
}

}  // namespace orva
