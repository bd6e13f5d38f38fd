#pragma once
// What the meter requests need of the rest of the service, each behind a small seam so that the
// handlers run unchanged over the device manager or over simulated meters in tests:
// the registry of connected devices, the latest-value store and the read-time notice of the
// automatic downloader.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/exceptions.hpp"
#include "measurement/history_window.hpp"

namespace orva {

class Device;
class Measurement;

// One entry of the registry of connected devices, in registry order.
struct RegisteredDevice {
    std::string serial;
    // The meter (or docked meter) that takes meter commands; null for the weather station.
    std::shared_ptr<Device> meter;
    // False for an entry that is not a meter (the weather station): a "devices" list never
    // selects it and no meter command reaches it.
    bool isMeter = true;
};

// The registry as it is now: a new list on every call, in registration order.
using DeviceListing = std::function<std::vector<RegisteredDevice>()>;

// DownloadStepCalculator.updateReadTime: a client is using the meter with this serial now.
// An empty function means no automatic downloader to tell.
using UpdateReadTime = std::function<void(const std::string& serial)>;

class ConnectedDevices;

// The registry of connected devices as a listing: meters and docked meters by their serial,
// the weather station as an entry that is not a meter; docking stations are left out.
DeviceListing registryListing(const ConnectedDevices& registry);

// The "devices" rule: null or any value without truth selects every registered entry; a list
// selects the entries whose serial matches one of its items (text as it is, or an integer),
// never a non-meter entry, each once, in registry order. Any other value is refused with
// std::invalid_argument.
std::vector<RegisteredDevice> selectDevices(const std::vector<RegisteredDevice>& registry,
                                            const nlohmann::ordered_json& devices);

// The items of a "devices" list that match no meter of the registry (empty when the value is
// not a list).
std::vector<nlohmann::ordered_json> unmatchedDevices(const std::vector<RegisteredDevice>& registry,
                                                     const nlohmann::ordered_json& devices);

// The meters of the registry (kxDevices) that match `item` as a "device" parameter.
std::vector<std::shared_ptr<Device>> metersMatching(const std::vector<RegisteredDevice>& registry,
                                                    const nlohmann::ordered_json& item);

// The latest-value store as the reading requests see it.
class MeasurementSource {
public:
    virtual ~MeasurementSource() = default;
    // The latest measurement stored under the serial text; null when there is none.
    virtual std::shared_ptr<const Measurement> latest(const std::string& serial) const = 0;
    // The newest `maxEntries` seconds of the serial's history (empty seconds included, up to
    // now), oldest first; a null entry is a second without a measurement.
    virtual std::vector<std::shared_ptr<const Measurement>> history(const std::string& serial,
                                                                    std::size_t maxEntries) const = 0;
    // The serials that have history, in the order they entered it.
    virtual std::vector<std::string> historySerials() const = 0;

    // The same seconds as history(), taken now: every visit of the window gets the very same
    // seconds. Null when the serial has no history. A store that rebuilds stored seconds keeps
    // each only for its visit.
    virtual std::unique_ptr<HistoryWindow> window(const std::string& serial, std::size_t maxEntries) const;
};

// The entry that stands in a per-meter reply for a meter that could not be served.
nlohmann::ordered_json failedEntry(const std::string& serial, const std::string& message);

}  // namespace orva
