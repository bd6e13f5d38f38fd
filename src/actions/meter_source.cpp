/*
 * Finds the devices a meter request is about. registryListing() returns a function that reads the
 * registry anew at each call; the selecting functions then work on the list it gave, so selected
 * and unmatched devices agree as long as both are asked about the same list. Each comparison of
 * serials goes through serialMatches(), which keeps the rules for text and integer items alike in
 * all of them.
 */
#include "actions/meter_source.hpp"

#include <algorithm>
#include <stdexcept>

#include "actions/meter_params.hpp"
#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "discovery/meteo.hpp"
#include "link/exceptions.hpp"

namespace orva {

using json = nlohmann::ordered_json;

DeviceListing registryListing(const ConnectedDevices& registry) {
    // The function holds a reference to the registry, not a copy, so the registry must outlive it.
    return [&registry] {
        std::vector<RegisteredDevice> listing;
        for (const auto& entry : registry.get_devices()) {
            // A station is listed without a meter and with isMeter false: it shows up in a full
            // listing but cannot be picked by serial. Entries of neither type are left out.
            if (auto meter = std::dynamic_pointer_cast<Device>(entry)) {
                listing.push_back({meter->serial, meter, true});
            } else if (auto station = std::dynamic_pointer_cast<Meteo>(entry)) {
                listing.push_back({station->serial, nullptr, false});
            }
        }
        return listing;
    };
}

std::vector<RegisteredDevice> selectDevices(const std::vector<RegisteredDevice>& registry, const json& devices) {
    // A falsy value such as null or [] returns everything, stations included, so callers must test
    // `meter` before using it. A list that matches nothing gives an empty selection instead.
    if (!isTruthy(devices)) return registry;
    if (!devices.is_array()) {
        throw std::invalid_argument("The \"devices\" parameter must be a list of serial numbers");
    }
    std::vector<RegisteredDevice> selected;
    for (const auto& entry : registry) {
        // Going through the registry rather than the list keeps the registry's order, and a serial
        // listed twice still selects its entry once.
        if (entry.isMeter && serialListed(entry.serial, devices)) selected.push_back(entry);
    }
    return selected;
}

std::vector<json> unmatchedDevices(const std::vector<RegisteredDevice>& registry, const json& devices) {
    std::vector<json> missing;
    if (!devices.is_array()) return missing;
    for (const auto& item : devices) {
        bool found = false;
        for (const auto& entry : registry) {
            if (entry.isMeter && serialMatches(entry.serial, item)) {
                found = true;
                break;
            }
        }
        // A repeated item is reported once: [7, 7] gives one 7. The number 7 and the text "7"
        // differ as JSON and are both kept.
        if (!found && std::find(missing.begin(), missing.end(), item) == missing.end()) {
            missing.push_back(item);
        }
    }
    return missing;
}

// One integer can match several meters, since "007" and "7" both read as 7, so the result is a
// list.
std::vector<std::shared_ptr<Device>> metersMatching(const std::vector<RegisteredDevice>& registry, const json& item) {
    std::vector<std::shared_ptr<Device>> meters;
    for (const auto& entry : registry) {
        if (entry.isMeter && entry.meter && serialMatches(entry.serial, item)) {
            meters.push_back(entry.meter);
        }
    }
    return meters;
}

std::unique_ptr<HistoryWindow> MeasurementSource::window(const std::string& serial, std::size_t maxEntries) const {
    auto seconds = history(serial, maxEntries);
    // No history gives a null pointer, which callers must test for; otherwise the entries are
    // moved into the window and belong to it.
    if (seconds.empty()) return nullptr;
    return std::make_unique<HeldHistoryWindow>(std::move(seconds));
}

json failedEntry(const std::string& serial, const std::string& message) {
    return json{{"serial", serial}, {"status", "failed"}, {"error", message}};
}

}  // namespace orva
