#pragma once
// The registry of the devices the service talks to: meters on USB, docked meters and the
// weather station (never docking stations), oldest first.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/disconnectable.hpp"

namespace orva {

// A requested device: a serial as text, or as an integer compared with the serial read as a
// decimal integer.
using SerialKey = std::variant<std::string, long long>;

// Whether a serial equals the key: the same text, or read as a decimal integer the same number.
bool serialMatches(std::string_view serial, const SerialKey& key);

class ConnectedDevices {
public:
    using DevicePtr = std::shared_ptr<disConnectable>;

    // The process-wide registry, made on first use.
    static ConnectedDevices& instance();

    // A registry of its own, for tests.
    ConnectedDevices() = default;
    ConnectedDevices(const ConnectedDevices&) = delete;
    ConnectedDevices& operator=(const ConnectedDevices&) = delete;

    void add_device(DevicePtr device);
    // Removes the first registered device equal to `device`, then tells `device` disconnected();
    // does nothing when none is equal.
    void remove_device(const DevicePtr& device);
    std::vector<DevicePtr> get_devices() const;
    // Negative indexes count from the end; throws std::out_of_range outside the entries.
    DevicePtr at(long long index) const;
    std::size_t size() const;
    bool contains(const SerialKey& key) const;
    bool contains(const disConnectable& device) const;
    // Tells every registered device disconnected(), each even when another one fails, then
    // leaves the registry empty.
    void clear();

    // Meters equal by serial; anything else only to itself.
    static bool equal(const disConnectable& a, const disConnectable& b);
    static bool matches(const disConnectable& device, const SerialKey& key);

private:
    mutable std::mutex mutex_;
    std::vector<DevicePtr> devices_;
};

}  // namespace orva
