/*
 * Keeps the key of each claimed file in a set guarded by one mutex: claim adds it, and the end of
 * the last shared Claim erases it.
 */
#include "autodownload/flight_registry.hpp"

namespace orva {

FlightRegistry::Claim::~Claim() {
    std::lock_guard lock(owner_.mutex_);
    owner_.claimed_.erase(key_);
}

FlightRegistry::Key FlightRegistry::keyOf(const std::string& serial, const DeviceFile& file) {
    // Size is left out, so a file that grew keeps its claim.
    return {serial, file.pathText(), file.creationDate().text()};
}

std::shared_ptr<FlightRegistry::Claim> FlightRegistry::claim(const Key& key) {
    std::lock_guard lock(mutex_);
    if (!claimed_.insert(key).second) return nullptr;
    return std::make_shared<Claim>(*this, key);
}

bool FlightRegistry::inFlight(const Key& key) const {
    std::lock_guard lock(mutex_);
    return claimed_.count(key) != 0;
}

}  // namespace orva
