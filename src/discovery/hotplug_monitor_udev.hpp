#pragma once
// USB hot-plug events from udev: one thread that reports every whole USB device added or
// removed, one event at a time.

#include <thread>

#include "discovery/usb_backend.hpp"

namespace orva {

class HotplugMonitorUdev {
public:
    HotplugMonitorUdev() = default;
    ~HotplugMonitorUdev();
    HotplugMonitorUdev(const HotplugMonitorUdev&) = delete;
    HotplugMonitorUdev& operator=(const HotplugMonitorUdev&) = delete;

    // Throws std::runtime_error when udev cannot be reached.
    void start(HotplugHandler connect, HotplugHandler disconnect);
    void stop();

private:
    std::jthread thread_;
};

}  // namespace orva
