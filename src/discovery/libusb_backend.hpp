#pragma once
// The USB backend over libusb-1.0 (enumeration, configuration, bulk pipes) and libudev
// (hot-plug events).

#include <memory>
#include <mutex>

#include "discovery/hotplug_monitor_udev.hpp"
#include "discovery/usb_backend.hpp"

struct libusb_context;
struct libusb_device;

namespace orva {

class LibusbBackend : public UsbBackend {
public:
    LibusbBackend();
    ~LibusbBackend() override;

    std::vector<UsbDeviceEntry> enumerate(std::uint16_t vendorId) override;
    void setConfiguration(const UsbDeviceId& id) override;
    std::vector<std::uint8_t> interfaceZeroEndpoints(const UsbDeviceId& id) override;
    bool kernelDriverActive(const UsbDeviceId& id) override;
    void detachKernelDriver(const UsbDeviceId& id) override;
    std::shared_ptr<BulkPipe> openPipe(const UsbDeviceId& id, std::uint8_t outEndpoint,
                                       std::uint8_t inEndpoint) override;
    void startHotplug(HotplugHandler connect, HotplugHandler disconnect) override;
    void stopHotplug() override;

    // The libusb context, shared with every open pipe: it is left only after the last pipe closed.
    struct Context;

private:
    std::shared_ptr<Context> context();

    std::mutex mutex_;
    std::shared_ptr<Context> context_;
    bool initTried_ = false;
    HotplugMonitorUdev monitor_;
};

}  // namespace orva
