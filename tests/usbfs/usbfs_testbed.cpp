/*
 * Puts simulated USB devices on a umockdev test bed so that libusb and udev find them. plug
 * creates a UsbfsDevice, attaches its handler to the device node and then adds the device from a
 * text record; from then on, configuration changes are written back to its sysfs file. unplug
 * takes a device off the bus but keeps its entry, so references returned by plug stay valid until
 * the bed is destroyed.
 */
#include "usbfs/usbfs_testbed.hpp"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "usbfs/usbfs_descriptors.hpp"

namespace orva::usbfs {

namespace {

// The character major of usbfs device nodes.
constexpr int kUsbDeviceMajor = 189;

// Pads to four lower-case digits, as sysfs writes idVendor and idProduct: 1 becomes "0001".
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Two digits per byte without separators, the form of the binary "H:" record: the bytes 0x12 0x01
// become "1201".
std::string hexBytes(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

// For the udev properties BUSNUM and DEVNUM, which are padded ("001"), unlike the sysfs attributes
// busnum and devnum ("1").
std::string threeDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// Does nothing on success; otherwise throws with GLib's message after freeing the error, so the
// caller must not use the error again.
void check(gboolean ok, GError* error, const std::string& what) {
    if (ok) return;
    const std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error(what + ": " + text);
}

// The device in umockdev's record format: sysfs attributes as the kernel writes them (values
// end in a line break), the udev properties, and the device node.
std::string description(const UsbfsDevicePlan& plan) {
    const std::string vendor = hex4(plan.vendorId);
    const std::string product = hex4(plan.productId);
    const std::string node = plan.node();
    // Each bus has 128 minors and both numbers count from 1: bus 2, address 3 gives 128 + 2 = 130.
    const int minor = (plan.bus - 1) * 128 + (plan.address - 1);
    // Only the ids come from the plan, so the binary descriptors agree with idVendor and idProduct
    // below.
    MeterDescriptorValues values;
    values.vendorId = plan.vendorId;
    values.productId = plan.productId;
    const Bytes descriptors = meterDescriptors(values);
    std::string text;
    text += "P: /devices/" + plan.sysName() + "\n";
    // Drops "/dev/", because the record names the node relative to it: "bus/usb/001/001".
    text += "N: " + node.substr(5) + "\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: DEVNAME=" + node + "\n";
    text += "E: BUSNUM=" + threeDigits(plan.bus) + "\n";
    text += "E: DEVNUM=" + threeDigits(plan.address) + "\n";
    char productText[24];
    // Hexadecimal without leading zeros, unlike the ids above: product 0x0001 appears as "1".
    std::snprintf(productText, sizeof productText, "%x/%x/100", plan.vendorId, plan.productId);
    text += std::string("E: PRODUCT=") + productText + "\n";
    text += "E: ID_VENDOR_ID=" + vendor + "\n";
    text += "E: ID_MODEL_ID=" + product + "\n";
    text += "E: ID_MODEL=USB_Device_" + product + "\n";
    // The escaped "\\n" puts a backslash and an n into the record, which umockdev turns into the
    // value's own line break; the real one ends the record line.
    text += "A: busnum=" + std::to_string(plan.bus) + "\\n\n";
    text += "A: devnum=" + std::to_string(plan.address) + "\\n\n";
    text += "A: dev=" + std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor) + "\\n\n";
    text += "A: speed=12\\n\n";
    text += "A: idVendor=" + vendor + "\\n\n";
    text += "A: idProduct=" + product + "\\n\n";
    text += "A: bNumConfigurations=1\\n\n";
    // An unconfigured device has an empty bConfigurationValue.
    text += std::string("A: bConfigurationValue=") + (plan.configured ? "1\\n" : "") + "\n";
    text += "H: descriptors=" + hexBytes(descriptors) + "\n";
    return text;
}

}  // namespace

// A plugged device and its path below /sys. `present` turns false on unplug while the entry itself
// remains.
struct UsbfsTestbed::Entry {
    std::unique_ptr<UsbfsDevice> device;
    std::string sysPath;
    bool present = true;
};

// Searches the whole variable, since LD_PRELOAD may list several libraries with their paths; unset
// counts as no.
bool UsbfsTestbed::underPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string_view(preload).find("libumockdev-preload") != std::string_view::npos;
}

UsbfsTestbed::UsbfsTestbed() {
    // Checked first, because without the preload library the paths under /sys and /dev would be
    // the machine's own.
    if (!underPreload()) throw std::runtime_error("the usbfs test bed needs umockdev's preload library (LD_PRELOAD)");
    testbed_ = umockdev_testbed_new();
    // umockdev returns a newly allocated string, so it is copied and then freed.
    gchar* sys = umockdev_testbed_get_sys_dir(testbed_);
    sysDir_ = sys;
    g_free(sys);
}

// Each node is detached before its device is destroyed, so no ioctl arrives at a handler that is
// being taken down. Unplugged devices still have entries and go the same way; the bed itself goes
// last.
UsbfsTestbed::~UsbfsTestbed() {
    for (auto& entry : entries_) {
        umockdev_testbed_detach_ioctl(testbed_, entry->device->plan().node().c_str(), nullptr);
        entry->device.reset();
    }
    entries_.clear();
    g_object_unref(testbed_);
}

std::string UsbfsTestbed::rootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string text = root;
    g_free(root);
    return text;
}

UsbfsDevice& UsbfsTestbed::plug(const UsbfsDevicePlan& plan, std::shared_ptr<BulkPipe> pipe) {
    auto entry = std::make_unique<Entry>();
    entry->sysPath = "/sys/devices/" + plan.sysName();
    const std::string attribute = sysDir_ + "/devices/" + plan.sysName() + "/bConfigurationValue";
    // libusb reads the active configuration from sysfs, as the kernel keeps it there.
    entry->device = std::make_unique<UsbfsDevice>(plan, std::move(pipe), [attribute](int configuration) {
        // Truncating replaces the old value: 1 leaves "1" and a line break, 0 an empty file,
        // matching what description writes for an unconfigured device.
        std::ofstream(attribute, std::ios::trunc) << (configuration > 0 ? std::to_string(configuration) + "\n" : "");
    });
    // The node answers before the "add" event tells anyone to open it.
    GError* error = nullptr;
    check(umockdev_testbed_attach_ioctl(testbed_, plan.node().c_str(), entry->device->handler(), &error), error,
          "attaching " + plan.node());
    check(umockdev_testbed_add_from_string(testbed_, description(plan).c_str(), &error), error,
          "adding " + plan.sysName());
    // Stored only after both steps succeeded. The device is held by pointer, so the returned
    // reference survives growth of the vector.
    entries_.push_back(std::move(entry));
    return *entries_.back()->device;
}

// The device starts failing calls before "remove" is sent, so a listener that reacts to the event
// already meets ENODEV. The event goes out while the sysfs entry it names still exists. A second
// unplug of the same device does nothing.
void UsbfsTestbed::unplug(UsbfsDevice& device) {
    Entry& entry = entryOf(device);
    if (!entry.present) return;
    entry.present = false;
    device.unplug();
    umockdev_testbed_uevent(testbed_, entry.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, entry.sysPath.c_str());
}

// Compares addresses, so a device of another bed is refused even if its plan is equal.
UsbfsTestbed::Entry& UsbfsTestbed::entryOf(const UsbfsDevice& device) {
    for (auto& entry : entries_)
        if (entry->device.get() == &device) return *entry;
    throw std::invalid_argument("not a device of this bed");
}

}  // namespace orva::usbfs
