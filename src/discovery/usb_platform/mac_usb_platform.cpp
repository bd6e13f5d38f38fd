/*
 * Adds to the default scan the release of interface 0 from a kernel driver, and rewrites event IDs
 * as hexadecimal. An unplug is settled by comparing the book with a fresh enumeration, so the node
 * named in the event is not used.
 */
#include "discovery/usb_platform/mac_usb_platform.hpp"

#include <cstdio>
#include <set>

#include "core/logger.hpp"

namespace orva {

MacUsbPlatform::MacUsbPlatform(std::string osName, std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId)
    : DefaultUsbPlatform(std::move(osName), std::move(backend), vendorId) {}

void MacUsbPlatform::prepareInterfaceZero(const UsbDeviceId& id) {
    if (!backend().kernelDriverActive(id)) return;
    logger().info("Detaching kernel driver from device " + std::to_string(id.address));
    backend().detachKernelDriver(id);
}

// macOS reports the IDs as decimal numbers.
std::string MacUsbPlatform::eventId(const std::string& attribute) const {
    // "4660" becomes "1234". Text that is not wholly a decimal number, as "04b4", or is above
    // 0xFFFF, comes back unchanged.
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(attribute, &used, 10);
        if (used != attribute.size() || value > 0xFFFF) return attribute;
        char text[8];
        std::snprintf(text, sizeof text, "%04lx", value);
        return text;
    } catch (const std::exception&) {
        return attribute;
    }
}

void MacUsbPlatform::_usb_disconnect(UsbDeviceBook& book, const std::string&) {
    // Enumerated before the book is touched: if this throws, nothing has been removed.
    const auto present = backend().enumerate(vendorId());
    std::set<UsbDeviceId> here;
    for (const auto& d : present) here.insert(d.id);
    // Only the absent ones go: a present device no scan has taken yet stays scannable.
    for (const auto& id : book.knownAndFailedNodes())
        if (!here.count(id)) book.forgetNode(id);
    // Judged by the same snapshot as the nodes above, so meters and book entries agree on which
    // devices are gone.
    book.removeMetersAt([&](const UsbDeviceId& origin) { return !here.count(origin); });
}

}  // namespace orva
