#pragma once
// The dispatcher's action table: every request the dispatcher builds, in registration order.
// A request handler joins by filling in its row in action_table.cpp; a row left empty is not
// registered and its name answers "Unknown command".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/download_store_usage.hpp"
#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "core/mqtt_files.hpp"
#include "files/buffered_zipper.hpp"
#include "files/download_store.hpp"
#include "files/file_transfers.hpp"
#include "files/meter_file_store.hpp"

namespace orva {

class Config;
class DelayedTasks;
class EventManager;
class HistoryAnswers;
class LoginThrottle;
class TokenManager;
class WifiControl;
class updateDownloader;
struct UpdateInstallerOptions;
struct UpdateSetup;

// What the rows are built with. Later rows add their collaborators here.
struct ActionContext {
    std::filesystem::path passwordPath;
    std::string defaultPassword;
    EventManager* eventManager = nullptr;
    TokenManager* tokens = nullptr;          // null: the process-wide table
    LoginThrottle* loginThrottle = nullptr;  // null: the process-wide one
    bool alwaysToken = true;
    // Read once at build: the level of the live measurement requests.
    bool disabledExternalLogin = false;
    // The meter requests: the devices they serve (none: the process-wide registry), the
    // latest-value store they render (none: the process-wide store) and the automatic
    // downloader's read-time notice (none: nobody to tell).
    DeviceListing devices;
    std::shared_ptr<const MeasurementSource> measurements;
    UpdateReadTime readTime;
    // The settings requests: the store (none: the process-wide one), the data directory below
    // which the download folder lies (empty: the service's) or on a drive mounted below a mount
    // root, the automatic downloader's store (none: an empty one, while the service has no
    // automatic downloader), the free-space probe (empty: statvfs) and the runner of delayed
    // changes (none: one of the action's own).
    Config* settings = nullptr;
    std::filesystem::path dataDir;
    std::vector<std::filesystem::path> mountRoots{"/media", "/mnt"};
    std::shared_ptr<DownloadStoreUsage> downloadStore;
    FreeSpaceProbe freeSpace;
    std::shared_ptr<DelayedTasks> delayedTasks;
    // The Wi-Fi requests: nmcli (none: over the default command runner) and the pause between
    // rescan and join (empty: a real sleep).
    std::shared_ptr<WifiControl> wifi;
    std::function<void(std::chrono::milliseconds)> wifiPause;
    // The MQTT broker settings request: the credential files (none: the data directory's) and
    // the restart after new broker settings (none: the service's own restart).
    std::optional<MqttCredentialFiles> mqttFiles;
    std::function<void()> requestRestart;
    std::chrono::milliseconds restartDelay{500};
    // The self-update (none: "checkUpdate", "downloadUpdate" and "installUpdate" are not built),
    // how "installUpdate" starts the updater and ends the service (none: as the running process
    // does), and the one downloader of "checkUpdate" and "downloadUpdate" (none: the table makes it).
    std::shared_ptr<const UpdateSetup> updates;
    std::shared_ptr<const UpdateInstallerOptions> installer;
    std::shared_ptr<updateDownloader> downloader;
    // The meter file requests: the transfer engine (none: no meter file can be read), the
    // download store (none: an empty one) and where and how their archives are built.
    std::shared_ptr<MeterFileTransfers> transfers;
    std::shared_ptr<MeterFileStore> fileStore;
    // What the history requests share (none: the table makes one for both).
    std::shared_ptr<HistoryAnswers> historyAnswers;
    // The store requests (none: they answer that the store is not available).
    std::shared_ptr<DownloadStore> storeRequests;
    ZipOptions archive;
};

// The context of the running service: the data directory's password file, the deployment's
// default password, the build's alwaysToken and the stored disabledExternalLogin.
ActionContext serviceActionContext(EventManager& events);

// The level of the actions whose level follows the setting disabledExternalLogin.
EtokenRequireLevel levelBySetting(const ActionContext& context);

// The actions of the table, each built with its collaborators, in table order.
std::vector<std::shared_ptr<Action>> buildActionTable(const ActionContext& context);

// The request names of the table in order, built or not (for tests and diagnostics).
std::vector<std::string> actionTableNames(bool alwaysToken);

}  // namespace orva
