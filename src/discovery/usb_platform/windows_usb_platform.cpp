/*
 * Scans and handles unplugging through the closed library's list of device numbers, each kept in
 * the book as bus 0 with the number as address. The library is requested from the loader for each
 * operation. A scan logs its errors and returns what it has opened, whereas a removal lets them
 * reach the caller.
 */
#include "discovery/usb_platform/windows_usb_platform.hpp"

#include <algorithm>

#include "core/logger.hpp"

namespace orva {
namespace {

// The library's list holds up to 127 device numbers; 0 marks an empty place.
struct DeviceNumbers {
    // One place more than the 127 the library is told of, so the last one stays 0.
    std::vector<std::uint32_t> list = std::vector<std::uint32_t>(128, 0);
    std::int32_t count = 0;
    std::int32_t result = 0;
};

DeviceNumbers deviceNumbers(MeterUsbLibDevices& lib) {
    DeviceNumbers numbers;
    numbers.result = lib.GetDevicesList(numbers.list.data(), 127, &numbers.count);
    return numbers;
}

std::runtime_error listFailed(std::int32_t result) {
    return std::runtime_error("Failed to get device list with code " + std::to_string(result));
}

}  // namespace

WindowsUsbPlatform::WindowsUsbPlatform(MeterUsbLibLoader loadLib) : loadLib_(std::move(loadLib)) {}

std::shared_ptr<MeterUsbLibDevices> WindowsUsbPlatform::library() const {
    // An empty loader and one that returns null end in the same exception, so callers can use the
    // result unchecked.
    auto lib = loadLib_ ? loadLib_() : nullptr;
    if (!lib) throw std::runtime_error("Error loading usb dll");
    return lib;
}

std::vector<OpenedUsbDevice> WindowsUsbPlatform::_update_usb_devices(UsbDeviceBook& book) {
    logger().info("Updating USB devices using Windows-specific method");
    std::vector<OpenedUsbDevice> opened;
    try {
        const auto lib = library();
        const DeviceNumbers numbers = deviceNumbers(*lib);
        logger().info("Getting device count: " + std::to_string(numbers.count));
        // A failed call is thrown before its list is read; the outer handler then logs it and the
        // scan returns empty.
        if (numbers.result != 0) {
            logger().error("Failed to get device count, error code: " + std::to_string(numbers.result));
            throw listFailed(numbers.result);
        }
        for (const std::uint32_t number : numbers.list) {
            // The list is walked by its non-zero entries, not by count, so gaps between device
            // numbers do no harm.
            if (number == 0) continue;
            const UsbDeviceId id{0, static_cast<int>(number)};
            if (book.knownOrWaiting(id)) continue;
            // An inner handler for each device: one that cannot be opened is noted as a failure
            // and the rest are still tried.
            try {
                logger().info("Initializing device " + std::to_string(number));
                auto pipe = lib->openDevice(number);
                if (!pipe) throw std::runtime_error("device " + std::to_string(number) + " cannot be opened");
                opened.push_back(book.take(std::move(pipe), id));
            } catch (const std::exception& e) {
                logger().error("Error initializing device " + std::to_string(number) + ": " + e.what());
                book.noteFailure(id);
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error in Windows USB device update: ") + e.what());
    }
    return opened;
}

void WindowsUsbPlatform::_usb_disconnect(UsbDeviceBook& book, const std::string&) {
    const auto lib = library();
    const DeviceNumbers numbers = deviceNumbers(*lib);
    // Must precede any removal: after a failed call the list may hold nothing but zeros, and every
    // known device would seem unplugged.
    if (numbers.result != 0) throw listFailed(numbers.result);
    // The event's own device name is unused; a device is gone when its number is missing from the
    // new list. With 3 and 5 listed, the one at address 4 is absent.
    auto absent = [&](const UsbDeviceId& id) {
        return std::find(numbers.list.begin(), numbers.list.end(), static_cast<std::uint32_t>(id.address)) ==
               numbers.list.end();
    };
    book.removeMetersAt(absent);
    // Failed devices are included, so the record of a failure does not outlast the device and hold
    // back a new one given the same number.
    for (const auto& id : book.knownAndFailedNodes())
        if (absent(id)) book.forgetNode(id);
}

}  // namespace orva
