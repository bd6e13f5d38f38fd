#pragma once
// The USB platform of every system without one of its own: libusb scans that pass over a device
// whose configuration fails for any reason but its being busy; an unplug removes nothing.

#include "discovery/usb_platform/usb_platform.hpp"

namespace orva {

class DefaultUsbPlatform : public UsbPlatform {
public:
    // `osName` as the scan's log line names the system.
    DefaultUsbPlatform(std::string osName, std::shared_ptr<UsbBackend> backend, std::uint16_t vendorId);

    std::vector<OpenedUsbDevice> _update_usb_devices(UsbDeviceBook& book) override;
    void _usb_disconnect(UsbDeviceBook&, const std::string&) override {}

protected:
    // Frees interface 0 before the configuration is set, inside its error handling.
    virtual void prepareInterfaceZero(const UsbDeviceId&) {}
    UsbBackend& backend() const { return *backend_; }
    std::uint16_t vendorId() const { return vendorId_; }

private:
    // Sets the configuration; false when the device is to be passed over (logged).
    bool configure(const UsbDeviceId& id);

    std::string osName_;
    std::shared_ptr<UsbBackend> backend_;
    std::uint16_t vendorId_;
};

}  // namespace orva
