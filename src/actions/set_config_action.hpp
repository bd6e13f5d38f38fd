#pragma once
// "setConfig": replaces the whole settings object, or resets it to the built-in defaults, 0.5 s
// after the reply; the settings store restarts the service when the app section changed. The
// request is checked whole first: one wrong member refuses it and nothing changes. A top-level
// "Reload" tells the WebSocket clients to reload their pages.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/action.hpp"
#include "core/autodownload_settings.hpp"
#include "core/json.hpp"

namespace orva {

class Config;
class DelayedTasks;
class DownloadStoreUsage;
class EventManager;

// `settings` with each secret member sent as the mask given the value `stored` holds at the same
// place (left out when it holds none), so a read-change-write keeps the secrets.
void restoreMaskedSecrets(Json& settings, const Json& stored);

class setConfigAction : public Action {
public:
    struct Parts {
        Config& settings;
        EventManager* eventManager = nullptr;  // null: "Reload" reaches nobody
        std::shared_ptr<DelayedTasks> delayedTasks;
        std::shared_ptr<DownloadStoreUsage> downloadStore;
        DownloadFolderRule folders;
        std::chrono::milliseconds delay{500};
    };
    explicit setConfigAction(Parts parts);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    // The settings to store, or AfdSettingError with the first fault.
    Json checkedSettings(Json params) const;
    void applyLater(std::function<void(Config&)> change);

    Parts parts_;
};

}  // namespace orva
