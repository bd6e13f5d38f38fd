/*
 * Keeps a mutex-guarded list of shared device pointers and looks devices up by serial or by
 * identity. Disconnecting runs both ways: remove_device() drops the entry and then calls the
 * device's disconnected(), which may itself call remove_device(). For that reason disconnected()
 * is called with the mutex released, in clear() as well. The comparisons run under the mutex,
 * which is not recursive, so meterSerial() must not call back into the registry.
 */
#include "device/connected_devices.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/logger.hpp"

namespace orva {

ConnectedDevices& ConnectedDevices::instance() {
    // Function-local statics are created once, under the compiler's own lock.
    static ConnectedDevices registry;
    return registry;
}

bool ConnectedDevices::equal(const disConnectable& a, const disConnectable& b) {
    // Identity comes first so that a device with no serial still equals itself; two distinct ones
    // without a serial do not match.
    if (&a == &b) return true;
    const auto sa = a.meterSerial();
    const auto sb = b.meterSerial();
    return sa && sb && *sa == *sb;
}

bool serialMatches(std::string_view serial, const SerialKey& key) {
    if (const auto* text = std::get_if<std::string>(&key)) return serial == *text;
    const long long wanted = std::get<long long>(key);
    // The serial read as a decimal integer; one that is no number matches no integer.
    std::string_view digits(serial);
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    // from_chars accepts a minus sign but no plus, so the plus is dropped here: " +42 " matches
    // 42.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // ptr must reach the end, or "42A" would match 42; a number too large for long long sets ec
    // and matches nothing.
    return !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() && value == wanted;
}

bool ConnectedDevices::matches(const disConnectable& device, const SerialKey& key) {
    const auto serial = device.meterSerial();
    return serial && serialMatches(*serial, key);
}

void ConnectedDevices::add_device(DevicePtr device) {
    if (!device) return;
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

void ConnectedDevices::remove_device(const DevicePtr& device) {
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const DevicePtr& entry) { return equal(*entry, *device); });
        if (it == devices_.end()) return;
        devices_.erase(it);
    }
    // Outside the lock: a device's disconnected() calls back into the registry.
    device->disconnected();
}

std::vector<ConnectedDevices::DevicePtr> ConnectedDevices::get_devices() const {
    std::lock_guard lock(mutex_);
    // A copy of the pointers: callers can walk it unlocked, and its devices stay alive even if
    // removed meanwhile.
    return devices_;
}

ConnectedDevices::DevicePtr ConnectedDevices::at(long long index) const {
    std::lock_guard lock(mutex_);
    const auto count = static_cast<long long>(devices_.size());
    // With three entries, -1 becomes 2, while -4 becomes -1 and throws.
    if (index < 0) index += count;
    if (index < 0 || index >= count) throw std::out_of_range("");
    return devices_[static_cast<std::size_t>(index)];
}

std::size_t ConnectedDevices::size() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

bool ConnectedDevices::contains(const SerialKey& key) const {
    std::lock_guard lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const DevicePtr& d) { return matches(*d, key); });
}

bool ConnectedDevices::contains(const disConnectable& device) const {
    std::lock_guard lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const DevicePtr& d) { return equal(*d, device); });
}

void ConnectedDevices::clear() {
    const auto snapshot = get_devices();
    for (const auto& device : snapshot) {
        try {
            device->disconnected();
        } catch (const std::exception& e) {
            logger().error("Disconnecting device failed:", e.what());
        } catch (...) {
            logger().error("Disconnecting device failed");
        }
    }
    // Entries may already be gone through remove_device(). The rest are matched by pointer, not by
    // serial, so a new object for the same meter survives.
    std::lock_guard lock(mutex_);
    // Only what was told: a device registered meanwhile stays.
    std::erase_if(devices_,
                  [&](const DevicePtr& d) { return std::find(snapshot.begin(), snapshot.end(), d) != snapshot.end(); });
}

}  // namespace orva
