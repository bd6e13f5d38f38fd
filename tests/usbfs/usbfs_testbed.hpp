#pragma once
// A USB bus of simulated devices for the real libusb and udev code, built on umockdev: each
// plugged device gets its sysfs entry (attributes and the "descriptors" file libusb reads), its
// udev properties, a /dev/bus/usb node whose usbfs calls a UsbfsDevice answers, and the "add"
// uevent; unplugging sends "remove" and takes the entry away.
//
// Only works in a process started under umockdev's preload library (LD_PRELOAD of
// libumockdev-preload, as CTest does for the tests labelled "usbfs"); programs started from it
// inherit the bus.
//
//   UsbfsTestbed bed;
//   auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("12345"));
//   UsbfsDevicePlan plan;  // bus 1, address 1
//   plan.vendorId = usbVendorId();
//   UsbfsDevice& node = bed.plug(plan, meter);
//   ... LibusbBackend finds 1/1, its bulk pipe talks to `meter` ...
//   bed.unplug(node);

#include <memory>
#include <string>
#include <vector>

#include "usbfs/usbfs_device.hpp"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace orva::usbfs {

class UsbfsTestbed {
public:
    // Throws std::runtime_error when the process does not run under the preload library.
    UsbfsTestbed();
    // Devices and their nodes go before the bus; nothing may use them afterwards.
    ~UsbfsTestbed();
    UsbfsTestbed(const UsbfsTestbed&) = delete;
    UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

    static bool underPreload();

    // Adds a device answered from `pipe`; udev listeners get its "add" event. A device of
    // another maker may be given a pipe that never answers.
    UsbfsDevice& plug(const UsbfsDevicePlan& plan, std::shared_ptr<BulkPipe> pipe);
    // The device leaves the bus: its usbfs calls fail with ENODEV, udev listeners get "remove",
    // and its sysfs entry and node vanish. The UsbfsDevice stays readable until the bed goes.
    void unplug(UsbfsDevice& device);

    // The folder the preload library maps /sys and /dev into.
    std::string rootDir() const;

private:
    struct Entry;
    Entry& entryOf(const UsbfsDevice& device);

    UMockdevTestbed* testbed_ = nullptr;
    std::string sysDir_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace orva::usbfs
