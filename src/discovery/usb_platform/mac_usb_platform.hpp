#pragma once
// The macOS USB platform: the default scan, which first frees interface 0 from a kernel driver;
// hot-plug IDs in decimal; a removal that enumerates the maker's devices afresh.

#include "discovery/usb_platform/default_usb_platform.hpp"

namespace orva {

class MacUsbPlatform final : public DefaultUsbPlatform {
public:
    MacUsbPlatform(std::string osName, std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId);

    void _usb_disconnect(UsbDeviceBook& book, const std::string& device_id) override;
    std::string eventId(const std::string& attribute) const override;

private:
    void prepareInterfaceZero(const UsbDeviceId& id) override;
};

}  // namespace orva
