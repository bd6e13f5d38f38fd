#pragma once
// What a Device needs from the rest of the service, as small seams: where its polls go,
// its cloud link, the settings it reads, the registry and time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_info.hpp"
#include "link/clock.hpp"
#include "link/connection_helper.hpp"

namespace orva {

class ConnectedDevices;

// The raw answers of one poll; an empty optional is a failed operation.
struct PollAnswers {
    std::optional<std::string> status;
    std::optional<SpectrumRead> spectrum;
    std::optional<std::string> spectrumtype;
    std::optional<std::string> values;  // vibration results in vibration mode
    std::optional<std::string> averaged;
    std::optional<std::string> general;
    std::vector<int> rollingtimes;
    bool vibration = false;
};

// Where a meter's measurements go: the latest-value store, through the measurement model.
class MeasurementSink {
public:
    virtual ~MeasurementSink() = default;
    // The placeholder measurement of a new meter (latest value at once).
    virtual void placeholder(const DeviceInfo& info) = 0;
    // Builds the measurement of one poll, parses it and queues it; throws when it cannot be parsed.
    virtual void poll(const DeviceInfo& info, const PollAnswers& answers) = 0;
    // One empty history entry for a second lost by an overrunning poll.
    virtual void emptySecond(const std::string& serial) = 0;
    // At every start of the loop: fills the gap since the newest history entry.
    virtual void deviceConnected(const std::string& serial) = 0;
    // The meter has gone: readers see it disconnected, and nothing queued earlier undoes that.
    virtual void disconnectedMarker(const DeviceInfo& info) = 0;
};

// A meter's link to the cloud service; opened by the first startLoop(), closed on disconnect.
class CloudLink {
public:
    virtual ~CloudLink() = default;
    virtual void close() = 0;
    virtual bool isConnected() const = 0;
};

// Given the command set itself, not a reference: the link's own thread shares it, so it stays
// valid for as long as that thread runs, also past the device.
using CloudLinkFactory = std::function<std::unique_ptr<CloudLink>(std::shared_ptr<connectionHelper> connection,
                                                                  const std::string& serial, const std::string& type)>;

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

struct DeviceEnvironment {
    std::shared_ptr<MeasurementSink> sink;   // required
    CloudLinkFactory cloudLink;              // none: no cloud link is ever opened
    std::function<bool()> orvanetSetting;    // the setting `orvanet`; none: true
    ConnectedDevices* registry = nullptr;    // none: the process-wide registry
    VibrationLetterSource vibrationLetters;  // none: the default vibration letters
    const SubtypeMap* subtypeMap = nullptr;  // none: the process-wide map
    SleepFn sleep;                           // none: real sleep
    MonotonicNow now;                        // none: the steady clock
    // Sleeps of the poll loop; none: a wait that ends early when the device is torn down.
    SleepFn loopSleep;
    // Whether the service is stopping, which closes every meter's link on purpose; none: never.
    std::function<bool()> serviceStopping;
};

}  // namespace orva
