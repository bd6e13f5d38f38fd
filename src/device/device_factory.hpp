#pragma once
// Turns a new connection into a meter (Device) or a docking station (Dock).

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "device/device.hpp"
#include "device/device_environment.hpp"
#include "link/connection_interface.hpp"

namespace orva {

class Dock;

class deviceFactory {
public:
    using DockMaker = std::function<std::shared_ptr<Dock>(std::shared_ptr<ConnectionInterface> interface, int period)>;
    static constexpr int kDockPeriod = 4;

    // Reads type and subtype on the calling thread; their errors reach the caller.
    deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment,
                  DockMaker makeDock = {});

    bool isDock() const;
    // A Dock (when isDock(), through the dock maker) or a Device with connectOrvanet true.
    std::variant<std::shared_ptr<Device>, std::shared_ptr<Dock>> create();

    const std::shared_ptr<ConnectionInterface>& interface() const { return interface_; }
    const std::string& type() const { return type_; }
    const std::string& subtype() const { return subtype_; }

private:
    std::shared_ptr<ConnectionInterface> interface_;
    DeviceEnvironment env_;
    DockMaker makeDock_;
    std::string type_;
    std::string subtype_;
};

}  // namespace orva
