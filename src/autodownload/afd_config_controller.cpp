/*
 * Polls the automatic-download settings on its own thread and passes changes on through events.
 * The constructor takes a first reading before the thread starts, so waiting callers find the
 * switch already set and the first poll compares against real filters. pollOnce() then updates the
 * switch and signals the registered reload events, while wait_if_disabled() blocks callers on the
 * switch and on the list of held devices.
 */
#include "autodownload/afd_config_controller.hpp"

#include <algorithm>

#include "core/autodownload_settings.hpp"
#include "core/config.hpp"
#include "core/stoppable_sleep.hpp"
#include "device/connected_devices.hpp"

namespace orva {

AfdConfigController::AfdConfigController(AfdConfigSeams seams) : seams_(std::move(seams)) {
    if (!seams_.sleep) seams_.sleep = sleepUnlessStopped;
    const auto afd = StoredAutoDownload::read(Json(settings()));
    if (afd.enabled) enabled_.set();
    fileFilter_ = afd.filters;
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

AfdConfigController::~AfdConfigController() { stop(); }

void AfdConfigController::stop() {
    // A second call, such as the destructor's after an explicit stop(), returns here.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // Wakes every caller of wait_if_disabled that waits on the switch: each sees its own stop.
    thread_.join();
}

nlohmann::json AfdConfigController::settings() const {
    if (seams_.settings) return seams_.settings();
    return nlohmann::json(config().get("autoDownload", Json::object()));
}

void AfdConfigController::pollOnce() {
    const std::lock_guard polling(pollMutex_);
    StoredAutoDownload afd;
    try {
        afd = StoredAutoDownload::read(Json(settings()));
        if (afd.enabled) {
            enabled_.set();
        } else {
            enabled_.clear();
        }
    } catch (const std::exception&) {
        // A settings value caught half written is read again at the next poll.
        return;
    }
    try {
        if (afd.filters == fileFilter_) return;
        // Replaced before the events are set, so one change of the filters signals them once and
        // not at each poll.
        fileFilter_ = afd.filters;
        std::lock_guard lock(reloadMutex_);
        // The list holds weak pointers: an event stays registered just as long as its download
        // thread keeps the shared one.
        std::erase_if(reloadFileList_, [](const std::weak_ptr<Event>& e) { return e.expired(); });
        for (const auto& weak : reloadFileList_) {
            if (const auto event = weak.lock()) event->set();
        }
    } catch (const std::exception&) {
    }
}

void AfdConfigController::watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollOnce();
        seams_.sleep(seams_.pollInterval, stop);
    }
}

std::shared_ptr<Event> AfdConfigController::registerReloadEvent() {
    auto event = std::make_shared<Event>();
    std::lock_guard lock(reloadMutex_);
    reloadFileList_.push_back(event);
    return event;
}

bool AfdConfigController::wait_if_disabled(const std::string& serial, std::stop_token stop) {
    for (;;) {
        // Each round starts again at the switch, because it may have been turned off while the
        // device was held.
        if (!enabled_.wait(stop)) return false;
        // Read afresh and not taken from the last poll, so a released device goes on after at most
        // one heldPoll, 3 s by default, plus the reading.
        const auto held = StoredAutoDownload::read(Json(settings())).heldDevices();
        if (std::none_of(held.begin(), held.end(), [&](const SerialKey& key) { return serialMatches(serial, key); }))
            return true;
        seams_.sleep(seams_.heldPoll, stop);
        if (stop.stop_requested()) return false;
    }
}

}  // namespace orva
