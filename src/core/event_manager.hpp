#pragma once
// The in-process event bus: publishers announce, subscribers are called at once on the
// publishing thread.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orva {

enum class EventName {
    SET_CONFIG,
    NEW_PASSWORD,
    DOWNLOAD_START,
    DOWNLOAD_FINISH,
    UPDATE_START,
    UPDATE_AVAILABLE,
    AFD_DOWNLOAD_PROGRESS,
};

// "set config", "new password", ...
const char* eventValue(EventName event);
// "EventName.SET_CONFIG", ...
std::string eventPrintable(EventName event);

class EventManager {
public:
    // The payload agreed between publisher and subscriber: null when there is none; named
    // arguments (AFD_DOWNLOAD_PROGRESS: downloadProcess, file) as members of an object.
    using Callback = std::function<void(const Json& payload)>;
    using CallbackId = std::uint64_t;

    // Failing callbacks are reported on `errors` (standard output by default).
    EventManager();
    explicit EventManager(std::ostream& errors);

    // Appends `callback` to the event's list; the id names this registration for unregister.
    CallbackId register_(EventName event, Callback callback);
    // Removes the registration; throws std::invalid_argument when the event has a list that
    // does not hold it.
    void unregister(EventName event, CallbackId id);
    // Calls every callback of the event in registration order; a failing one is reported and
    // the others still run.
    void trigger(EventName event, const Json& payload = nullptr);

private:
    struct Entry {
        CallbackId id;
        Callback callback;
    };
    std::ostream& errors_;
    std::mutex mutex_;
    std::map<EventName, std::vector<Entry>> callbacks_;
    CallbackId nextId_ = 1;
};

}  // namespace orva
