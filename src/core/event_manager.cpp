/*
 * Keeps a list of callbacks for each event and calls them on the thread that triggers it.
 * register_ hands out an id, which unregister takes back together with the same event. trigger
 * copies the list under mutex_ and calls the copies after releasing it. Separate switches turn
 * events into text, one of them used in the error reports.
 */
#include "core/event_manager.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace orva {

const char* eventValue(EventName event) {
    switch (event) {
        case EventName::SET_CONFIG:
            return "set config";
        case EventName::NEW_PASSWORD:
            return "new password";
        case EventName::DOWNLOAD_START:
            return "download started";
        case EventName::DOWNLOAD_FINISH:
            return "download finished";
        case EventName::UPDATE_START:
            return "update started";
        case EventName::UPDATE_AVAILABLE:
            return "update available";
        case EventName::AFD_DOWNLOAD_PROGRESS:
            return "download progress";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new enumerator is not handled in the switch.
    return "";
}

std::string eventPrintable(EventName event) {
    switch (event) {
        case EventName::SET_CONFIG:
            return "EventName.SET_CONFIG";
        case EventName::NEW_PASSWORD:
            return "EventName.NEW_PASSWORD";
        case EventName::DOWNLOAD_START:
            return "EventName.DOWNLOAD_START";
        case EventName::DOWNLOAD_FINISH:
            return "EventName.DOWNLOAD_FINISH";
        case EventName::UPDATE_START:
            return "EventName.UPDATE_START";
        case EventName::UPDATE_AVAILABLE:
            return "EventName.UPDATE_AVAILABLE";
        case EventName::AFD_DOWNLOAD_PROGRESS:
            return "EventName.AFD_DOWNLOAD_PROGRESS";
    }
    return "EventName.?";
}

EventManager::EventManager() : EventManager(std::cout) {}
// Only a reference is kept, so the stream must outlive the manager.
EventManager::EventManager(std::ostream& errors) : errors_(errors) {}

EventManager::CallbackId EventManager::register_(EventName event, Callback callback) {
    std::lock_guard lock(mutex_);
    // One counter serves all events and ids are not handed out again, so an old id cannot remove a
    // later registration.
    const CallbackId id = nextId_++;
    callbacks_[event].push_back({id, std::move(callback)});
    return id;
}

void EventManager::unregister(EventName event, CallbackId id) {
    std::lock_guard lock(mutex_);
    const auto list = callbacks_.find(event);
    // An event that never had a callback is ignored. Once it had one, its list stays in the map
    // even when empty, so unregistering the same id twice throws.
    if (list == callbacks_.end()) return;
    auto& entries = list->second;
    const auto it = std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries.end()) throw std::invalid_argument("callback not registered for the event");
    entries.erase(it);
}

void EventManager::trigger(EventName event, const Json& payload) {
    std::vector<Entry> entries;
    {
        // Called outside the lock: a callback may register, publish or take its time.
        std::lock_guard lock(mutex_);
        const auto list = callbacks_.find(event);
        if (list == callbacks_.end()) return;
        // The copy fixes who is called this time: a callback removed during the round may still
        // run, and one added during it waits for the next trigger.
        entries = list->second;
    }
    for (const auto& entry : entries) {
        try {
            // An empty callback is reported like a failing one, and the loop goes on to the next
            // entry.
            if (!entry.callback) throw std::bad_function_call();
            entry.callback(payload);
        } catch (const std::exception& e) {
            errors_ << "Error in callback for " << eventPrintable(event) << ": " << e.what() << std::endl;
        } catch (...) {
            errors_ << "Error in callback for " << eventPrintable(event) << ": " << std::endl;
        }
    }
}

}  // namespace orva
