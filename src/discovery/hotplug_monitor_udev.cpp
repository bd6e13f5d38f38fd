/*
 * Listens to udev for USB devices coming and going and passes each event to one of two handlers.
 * start() prepares the monitor and then launches a thread that waits for events, gathers a few
 * properties and calls the handler on that same thread. stop() ends the thread and waits for it,
 * so no handler runs after it returns.
 */
#include "discovery/hotplug_monitor_udev.hpp"

#include <libudev.h>
#include <poll.h>

#include <stdexcept>
#include <string>

#include "core/logger.hpp"

namespace orva {

namespace {

// Shared with the thread's closure, so the handles last as long as the thread needs them and are
// also released when start() throws halfway.
struct UdevHandles {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~UdevHandles() {
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
    }
};

std::string property(udev_device* device, const char* name) {
    const char* value = udev_device_get_property_value(device, name);
    // udev returns null for a property the device lacks, and a std::string must not be built from
    // null.
    return value ? value : "";
}

}  // namespace

HotplugMonitorUdev::~HotplugMonitorUdev() { stop(); }

void HotplugMonitorUdev::start(HotplugHandler connect, HotplugHandler disconnect) {
    auto handles = std::make_shared<UdevHandles>();
    handles->context = udev_new();
    if (!handles->context) throw std::runtime_error("udev unavailable");
    handles->monitor = udev_monitor_new_from_netlink(handles->context, "udev");
    if (!handles->monitor) throw std::runtime_error("udev monitor unavailable");
    // Whole devices only: interfaces have the devtype "usb_interface".
    udev_monitor_filter_add_match_subsystem_devtype(handles->monitor, "usb", "usb_device");
    // Receiving begins before the thread exists, so events arriving in between wait in the socket.
    if (udev_monitor_enable_receiving(handles->monitor) < 0) throw std::runtime_error("udev monitor not receiving");

    thread_ =
        std::jthread([handles, connect = std::move(connect), disconnect = std::move(disconnect)](std::stop_token stop) {
            const int fd = udev_monitor_get_fd(handles->monitor);
            while (!stop.stop_requested()) {
                pollfd pfd{fd, POLLIN, 0};
                // The 200 ms limit lets the loop notice a stop request when no event comes.
                const int ready = ::poll(&pfd, 1, 200);
                if (ready <= 0) continue;
                udev_device* device = udev_monitor_receive_device(handles->monitor);
                if (!device) continue;
                // An exception leaving the thread would end the process. Caught here, it costs one
                // event, and the device reference below is still released.
                try {
                    const std::string action = udev_device_get_action(device) ? udev_device_get_action(device) : "";
                    const std::string node = property(device, "DEVNAME");
                    UsbAttributes info;
                    for (const char* name : {"ID_VENDOR_ID", "ID_MODEL_ID", "ID_MODEL"}) {
                        const char* value = udev_device_get_property_value(device, name);
                        // Absent properties get no entry, so a handler can tell missing from
                        // empty.
                        if (value) info[name] = value;
                    }
                    if (action == "add" && connect) connect(node, info);
                    if (action == "remove" && disconnect) disconnect(node, info);
                } catch (const std::exception& e) {
                    logger().error("USB hot-plug handler", e.what());
                } catch (...) {
                    logger().error("USB hot-plug handler failed");
                }
                udev_device_unref(device);
            }
        });
}

// Must not be called from a handler, because the thread would then join itself. Without a running
// thread it does nothing.
void HotplugMonitorUdev::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace orva
