#pragma once
// Follows the automatic-download settings while the service runs: every 2 s it reads the switch
// `enabled` (held as an event) and the `filters`; when the filters changed, every download thread's
// reload event is set so that its next pass lists the meter under the new filters. LOW transfers
// and the download passes ask wait_if_disabled before they go on.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "autodownload/priority_controller.hpp"
#include "core/json.hpp"

namespace orva {

struct AfdConfigSeams {
    // The `autoDownload` settings object; none: the settings store's.
    std::function<nlohmann::json()> settings;
    // none: real time, ended early by a stop request
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
    std::chrono::milliseconds pollInterval{2000};
    std::chrono::milliseconds heldPoll{3000};
};

class AfdConfigController {
public:
    explicit AfdConfigController(AfdConfigSeams seams = {});
    ~AfdConfigController();
    AfdConfigController(const AfdConfigController&) = delete;
    AfdConfigController& operator=(const AfdConfigController&) = delete;

    // Returns once automatic download is on and `serial` is not among `filters.devices`; false
    // when `stop` was requested first.
    bool wait_if_disabled(const std::string& serial, std::stop_token stop = {});
    bool is_enabled() const { return enabled_.is_set(); }
    // A download thread's reload event, set on every change of the filters from now on.
    std::shared_ptr<Event> registerReloadEvent();
    // One reading of the settings, as the watcher thread makes it every poll interval; callable
    // beside that thread.
    void pollOnce();

    void stop();

private:
    nlohmann::json settings() const;
    void watch(std::stop_token stop);

    AfdConfigSeams seams_;
    Event enabled_;
    std::mutex pollMutex_;  // one reading at a time: it compares with and replaces fileFilter_
    Json fileFilter_;
    std::mutex reloadMutex_;
    std::vector<std::weak_ptr<Event>> reloadFileList_;
    std::jthread thread_;
};

}  // namespace orva
