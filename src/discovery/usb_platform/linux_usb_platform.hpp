#pragma once
// The Linux USB platform: libusb scans that ignore a failed configuration, and removal by the
// device node the udev event names.

#include "discovery/usb_platform/usb_platform.hpp"

namespace orva {

class LinuxUsbPlatform final : public UsbPlatform {
public:
    LinuxUsbPlatform(std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId);

    std::vector<OpenedUsbDevice> _update_usb_devices(UsbDeviceBook& book) override;
    void _usb_disconnect(UsbDeviceBook& book, const std::string& device_id) override;

private:
    std::shared_ptr<UsbBackend> backend_;
    std::uint16_t vendorId_;
};

}  // namespace orva
