#pragma once
// The Windows USB platform: the maker's closed library names the meters present by device
// number, for the scan and for the removal alike.

#include "discovery/usb_platform/usb_platform.hpp"

namespace orva {

class WindowsUsbPlatform final : public UsbPlatform {
public:
    explicit WindowsUsbPlatform(MeterUsbLibLoader loadLib);

    std::vector<OpenedUsbDevice> _update_usb_devices(UsbDeviceBook& book) override;
    void _usb_disconnect(UsbDeviceBook& book, const std::string& device_id) override;

private:
    // Throws "Error loading usb dll" when the library cannot be had.
    std::shared_ptr<MeterUsbLibDevices> library() const;

    MeterUsbLibLoader loadLib_;
};

}  // namespace orva
