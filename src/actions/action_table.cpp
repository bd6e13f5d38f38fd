/*
 * Turns a context of mostly optional parts into the list of request handlers. Each row pairs a
 * request name with a function that builds its handler, and small helpers supply a default where
 * the context leaves a part empty. buildActionTable works on a copy of the context, first fills in
 * the parts that several handlers must share, then runs the rows in order and leaves out those
 * that give null. References and raw pointers in the context, such as the settings and the event
 * manager, must outlive the handlers built from it.
 */
#include "actions/action_table.hpp"

#include <functional>

#include "actions/copy_setup_action.hpp"
#include "actions/delete_file_action.hpp"
#include "actions/download_file_action.hpp"
#include "actions/download_multiple_action.hpp"
#include "actions/get_config_action.hpp"
#include "actions/get_device_files_action.hpp"
#include "actions/get_historical_results_action.hpp"
#include "actions/get_historical_spectrum_action.hpp"
#include "actions/get_results_action.hpp"
#include "actions/get_setup_action.hpp"
#include "actions/get_spectrum_action.hpp"
#include "actions/get_status_action.hpp"
#include "actions/get_wifi_action.hpp"
#include "actions/history_answer.hpp"
#include "actions/last_value_store_source.hpp"
#include "actions/login_action.hpp"
#include "actions/mqtt_config_actions.hpp"
#include "actions/mqtt_topic_list_action.hpp"
#include "actions/send_raw_command_action.hpp"
#include "actions/set_afd_config_action.hpp"
#include "actions/set_config_action.hpp"
#include "actions/set_new_password_action.hpp"
#include "actions/set_setup_action.hpp"
#include "actions/set_wifi_action.hpp"
#include "actions/start_measurement_action.hpp"
#include "actions/stop_measurement_action.hpp"
#include "actions/store_actions.hpp"
#include "actions/update_actions.hpp"
#include "api/token_manager.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/delayed_tasks.hpp"
#include "core/event_manager.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "device/connected_devices.hpp"
#include "platform/wifi_control.hpp"
#include "remote/update_downloader.hpp"
#include "remote/update_installer.hpp"
#include "remote/update_setup.hpp"

namespace orva {

namespace {

using Factory = std::function<std::shared_ptr<Action>(const ActionContext&)>;

struct Row {
    // The build function does not receive this name, so it has to be kept equal to the name the
    // handler answers to. actionTableNames reports it without building anything.
    const char* name;
    Factory build;  // empty until the request's handler exists; may give null: not built here
    // Runs without waiting on a meter or anything else outside (Action::quick).
    bool quick = false;
};

// Login, logout and setNewPassword must work on the same tokens, so the fallback is the single
// shared instance and not a new object.
TokenManager& tokensOf(const ActionContext& c) { return c.tokens ? *c.tokens : TokenManager::instance(); }

// Gives each handler its own helper over the same password path; what they share is the file, not
// the object.
PasswordHelper passwordHelperOf(const ActionContext& c) { return PasswordHelper(c.passwordPath, c.defaultPassword); }

LoginThrottle& throttleOf(const ActionContext& c) {
    // Shared by login and setNewPassword, so both handlers work against the same throttle.
    return c.loginThrottle ? *c.loginThrottle : LoginThrottle::instance();
}

DeviceListing devicesOf(const ActionContext& c) {
    // Without a listing from the context, the handlers look at the process-wide registry of
    // connected devices.
    return c.devices ? c.devices : registryListing(ConnectedDevices::instance());
}

std::shared_ptr<const MeasurementSource> measurementsOf(const ActionContext& c) {
    // A new source is made for each handler that asks when none is given, so nothing may rely on
    // two handlers holding the same object.
    return c.measurements ? c.measurements : std::make_shared<LastValueStoreSource>();
}

// Returns a reference, so the handlers act on the live settings and not on a copy.
Config& settingsOf(const ActionContext& c) { return c.settings ? *c.settings : config(); }

// Builds the folder rule that setConfig and setAfdConfig share. An empty dataDir takes the
// service's data and assets paths; a given one, such as /tmp/x, stands for both. The update folder
// is chosen separately, from the update setup if there is one.
DownloadFolderRule foldersOf(const ActionContext& c) {
    const auto data = c.dataDir.empty() ? basePath() : c.dataDir;
    const auto assets = c.dataDir.empty() ? getAssetsPath() : c.dataDir;
    const auto update = c.updates ? c.updates->folder : update_path();
    return DownloadFolderRule(data, c.mountRoots, DownloadFolderRule::serviceFolders(data, assets, update));
}

std::shared_ptr<DownloadStoreUsage> downloadStoreOf(const ActionContext& c) {
    return c.downloadStore ? c.downloadStore : std::make_shared<EmptyDownloadStore>();
}

std::shared_ptr<WifiControl> wifiOf(const ActionContext& c) {
    return c.wifi ? c.wifi : std::make_shared<WifiControl>();
}

std::shared_ptr<Action> mqttSettingsAction(const ActionContext& c) {
    // A copy, because the context is const and the handler takes the callback over. When it is
    // empty, the restart goes through the process-wide finish manager.
    std::function<void()> restart = c.requestRestart;
    if (!restart) restart = [] { finishProgramManager().request_restart(); };
    // value_or evaluates its argument even when the context has files, so
    // serviceMqttCredentialFiles() is called in both cases.
    return std::make_shared<setMqttConfigAction>(settingsOf(c), c.mqttFiles.value_or(serviceMqttCredentialFiles()),
                                                 std::move(restart), c.restartDelay);
}

// A meter request that reads only, at the level the setting gives.
template <class A>
std::shared_ptr<Action> reading(const ActionContext& c, std::shared_ptr<A> action) {
    // Set after construction, so it replaces the level the handler's own constructor chose.
    // Handlers not passed through here keep theirs.
    action->setTokenRequire(levelBySetting(c));
    return action;
}

std::shared_ptr<Action> installAction(const ActionContext& c) {
    // Without an update setup there is nothing to install from; null makes buildActionTable leave
    // the request out.
    if (!c.updates) return nullptr;
    // Copies the given options before moving them on, so the context can be used to build another
    // table.
    UpdateInstallerOptions options = c.installer ? *c.installer : serviceInstallerOptions();
    return std::make_shared<updateAction>(std::make_unique<UpdateInstaller>(*c.updates, std::move(options)),
                                          c.eventManager);
}

// Rows in registration order. Fill in `build` when a handler is written.
const std::vector<Row>& rows() {
    // Built once, on the first call. The functions capture nothing and get the context as an
    // argument, so one table serves different contexts and holds no state of theirs.
    static const std::vector<Row> table{
        {"copySetup",
         [](const ActionContext& c) { return std::make_shared<copySetupAction>(devicesOf(c), c.readTime); }},
        {"getConfig", [](const ActionContext& c) { return std::make_shared<getConfigAction>(settingsOf(c)); }, true},
        {"getResults",
         [](const ActionContext& c) {
             return reading(c, std::make_shared<GetResultsAction>(devicesOf(c), measurementsOf(c), c.readTime));
         },
         true},
        {"getSetup", [](const ActionContext& c) { return std::make_shared<getSetupAction>(devicesOf(c), c.readTime); }},
        {"getSpectrumResults",
         [](const ActionContext& c) {
             return reading(c, std::make_shared<getSpectrumAction>(devicesOf(c), measurementsOf(c), c.readTime));
         },
         true},
        {"getStatus",
         [](const ActionContext& c) {
             // Not marked quick, unlike the two result requests above that go through the same
             // helper, so it is treated as one that may wait.
             return reading(c, std::make_shared<getStatusAction>(devicesOf(c), c.readTime));
         }},
        {"login",
         [](const ActionContext& c) {
             return std::make_shared<loginAction>(passwordHelperOf(c), tokensOf(c), throttleOf(c));
         }},
        {"logout", [](const ActionContext& c) { return std::make_shared<logoutAction>(tokensOf(c)); }, true},
        {"sendRawCommand",
         [](const ActionContext& c) { return std::make_shared<sendRawCommandAction>(devicesOf(c), c.readTime); }},
        {"setConfig",
         [](const ActionContext& c) {
             std::shared_ptr<DelayedTasks> tasks = c.delayedTasks;
             // The runner is created only when the context has none, and is then owned by this
             // handler alone.
             if (!tasks) tasks = std::make_shared<DelayedTaskRunner>();
             return std::make_shared<setConfigAction>(setConfigAction::Parts{
                 settingsOf(c), c.eventManager, std::move(tasks), downloadStoreOf(c), foldersOf(c)});
         }},
        {"setNewPassword",
         [](const ActionContext& c) {
             // Stays empty without an event manager. Otherwise it captures the manager's pointer
             // and not the context, which may be gone by the time a password changes.
             std::function<void()> announce;
             if (EventManager* events = c.eventManager) {
                 announce = [events] { events->trigger(EventName::NEW_PASSWORD); };
             }
             return std::make_shared<setNewPasswordAction>(passwordHelperOf(c), std::move(announce), tokensOf(c),
                                                           throttleOf(c));
         }},
        {"setSetup", [](const ActionContext& c) { return std::make_shared<setSetupAction>(devicesOf(c), c.readTime); }},
        {"startMeasurement",
         [](const ActionContext& c) { return std::make_shared<startMeasurementAction>(devicesOf(c), c.readTime); }},
        {"stopMeasurement",
         [](const ActionContext& c) { return std::make_shared<stopMeasurementAction>(devicesOf(c), c.readTime); }},
        {"installUpdate", installAction},
        {"downloadFile",
         [](const ActionContext& c) {
             return std::make_shared<downloadFileAction>(devicesOf(c), c.transfers, c.fileStore);
         }},
        {"getFileList",
         [](const ActionContext& c) { return std::make_shared<GetDeviceFiles>(devicesOf(c), c.readTime); }},
        {"downloadFileList",
         [](const ActionContext& c) {
             return std::make_shared<downloadMultiple>(devicesOf(c), c.transfers, c.fileStore, c.archive);
         }},
        {"getVersion", [](const ActionContext&) { return std::make_shared<getVersion>(orvalinkVersion()); }, true},
        {"deleteFile",
         [](const ActionContext& c) {
             return std::make_shared<deleteFileAction>(devicesOf(c), c.readTime, c.fileStore);
         }},
        {"getFileListFromServer", [](const ActionContext& c) { return std::make_shared<GetDbFiles>(c.storeRequests); }},
        {"deleteFromServer",
         [](const ActionContext& c) { return std::make_shared<deleteFileAfdAction>(c.storeRequests); }},
        {"downloadToServer",
         [](const ActionContext& c) { return std::make_shared<downloadFileAfdAction>(devicesOf(c), c.storeRequests); }},
        {"checkUpdate",
         [](const ActionContext& c) -> std::shared_ptr<Action> {
             // The lambda names its return type because nullptr and the shared pointer would
             // otherwise be deduced as two different types.
             if (!c.updates) return nullptr;
             // Takes the same downloader as downloadUpdate, so a check and a download share its
             // state.
             return std::make_shared<checkUpdateA>(c.updates->checker(), c.downloader);
         }},
        {"downloadUpdate",
         [](const ActionContext& c) -> std::shared_ptr<Action> {
             // Needs both parts. buildActionTable creates a missing downloader when updates are
             // given, but not the reverse: a downloader without updates still leaves the request
             // out.
             if (!c.downloader || !c.updates) return nullptr;
             return std::make_shared<downloadUpdateAction>(c.downloader, c.updates->source.baseUrl);
         }},
        {"setAfdConfig",
         [](const ActionContext& c) {
             return std::make_shared<setAfdConfigAction>(
                 setAfdConfigAction::Parts{settingsOf(c), downloadStoreOf(c),
                                           c.freeSpace ? c.freeSpace : FreeSpaceProbe(statvfsFreeSpace), foldersOf(c)});
         }},
        {"setMqttConfig", mqttSettingsAction},
        {"getMqttTopicList", [](const ActionContext& c) { return std::make_shared<mqttTopicList>(settingsOf(c)); },
         true},
        {"getMqttConfig", [](const ActionContext& c) { return std::make_shared<getMqttConfigAction>(settingsOf(c)); },
         true},
        {"getResultsHistory",
         [](const ActionContext& c) {
             // Uses the same history answers object as getSpectrumHistory below, which
             // buildActionTable makes sure exists.
             return reading(
                 c, std::make_shared<getHistoricalResultsAction>(measurementsOf(c), c.readTime, c.historyAnswers));
         }},
        {"getSpectrumHistory",
         [](const ActionContext& c) {
             return reading(c, std::make_shared<getHistoricalSpectrumAction>(devicesOf(c), measurementsOf(c),
                                                                             c.readTime, c.historyAnswers));
         }},
    };
    return table;
}

// Registered only while local clients may go without a login.
const std::vector<Row>& wifiRows() {
    static const std::vector<Row> table{
        {"setWifi",
         [](const ActionContext& c) {
             // The pause can be replaced through the context; otherwise the handler really sleeps.
             return std::make_shared<setWifiAction>(wifiOf(c), c.wifiPause ? c.wifiPause : sleepFor);
         }},
        {"getWifi", [](const ActionContext& c) { return std::make_shared<getWifiAction>(wifiOf(c)); }},
    };
    return table;
}

}  // namespace

// Fills in what depends on the service's paths, build and settings, and leaves other parts, such
// as devices and updates, for the caller or the defaults. It keeps the address of the event
// manager, which must outlive the context and the handlers.
ActionContext serviceActionContext(EventManager& events) {
    ActionContext context;
    context.passwordPath = passwordPath();
    context.defaultPassword = defaultPassword();
    context.eventManager = &events;
    context.alwaysToken = buildParams().alwaysToken;
    const Json disabled = config().get("disabledExternalLogin", false);
    // Only a JSON true counts. A missing key, a number or the text "true" gives false, so the
    // stricter level stays in force when the setting is malformed.
    context.disabledExternalLogin = disabled.is_boolean() && disabled.get<bool>();
    context.archive.tempDir = basePath();
    return context;
}

EtokenRequireLevel levelBySetting(const ActionContext& context) {
    // Read when the handlers are built, so a later change of the setting does not reach handlers
    // that exist.
    return context.disabledExternalLogin ? EtokenRequireLevel::NeverRequire : EtokenRequireLevel::requireOnWifi;
}

std::vector<std::shared_ptr<Action>> buildActionTable(const ActionContext& given) {
    // The parts added below go into this copy, so the caller's context stays unchanged and a
    // second call gets its own.
    ActionContext context = given;
    // Must happen before the rows run, because two of them take the downloader from the context. A
    // downloader the caller gave is kept.
    if (context.updates && !context.downloader) {
        UpdateDownloaderOptions options;
        options.events = context.eventManager;
        context.downloader = std::make_shared<updateDownloader>(*context.updates, options);
    }
    // Created here and not in a helper, since a helper would give each history request its own
    // object.
    if (!context.historyAnswers) context.historyAnswers = std::make_shared<HistoryAnswers>();
    std::vector<std::shared_ptr<Action>> actions;
    auto add = [&](const std::vector<Row>& table) {
        for (const auto& row : table) {
            // Calling an empty std::function throws, so rows without a builder are skipped before
            // the call.
            if (!row.build) continue;
            if (auto action = row.build(context)) {
                // The row decides, whatever the handler had set for itself: a row that leaves the
                // flag out sets it to false.
                action->setQuick(row.quick);
                actions.push_back(std::move(action));
            }
        }
    };
    add(rows());
    // The wireless rows come last, so the order of the others is the same with and without them.
    if (!context.alwaysToken) add(wifiRows());
    return actions;
}

// Lists the names in the order buildActionTable uses, but without a context. Rows that would give
// null are included, so without an update setup this list is longer than the table: checkUpdate,
// downloadUpdate and installUpdate are named here but not built.
std::vector<std::string> actionTableNames(bool alwaysToken) {
    std::vector<std::string> names;
    for (const auto& row : rows()) names.emplace_back(row.name);
    if (!alwaysToken) {
        for (const auto& row : wifiRows()) names.emplace_back(row.name);
    }
    return names;
}

}  // namespace orva
