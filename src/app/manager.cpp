/*
 * Brings the services up in one fixed sequence inside the constructor and tells the notifier how
 * far it got. The ports and the UI address found on the way stay in the object for its getters.
 * The event bus it owns goes to the downloader and the dispatcher first; the WebSocket handlers
 * are registered on it later. instance() builds the process-wide object once, behind an atomic
 * pointer and a mutex, and existing() reads that pointer without creating anything.
 */
#include "app/manager.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

#include "core/build_params.hpp"
#include "core/constants.hpp"
#include "core/helpers.hpp"
#include "core/logger.hpp"
#include "core/mqtt_settings.hpp"
#include "web/page_gates.hpp"

namespace orva {
namespace {

std::mutex instanceMutex;
std::atomic<Manager*> theManager{nullptr};

// A value of another JSON type, such as the string "8000", gives the fallback instead of an
// exception.
int portSetting(const Json& value, int fallback) { return value.is_number_integer() ? value.get<int>() : fallback; }

bool isTrue(const Json& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

}  // namespace

Manager::Manager(NotifierInterface& notifier, ManagedServices& services, Config& settings, bool alwaysToken,
                 Sleep sleep, LoggerClass& log)
    : services_(services), config_(settings), alwaysToken_(alwaysToken), sleep_(std::move(sleep)), log_(log) {
    wire(notifier);
}

Manager& Manager::instance(NotifierInterface& notifier, ManagedServices& services) {
    if (auto* manager = theManager.load()) return *manager;
    std::lock_guard lock(instanceMutex);
    // Two threads may both have read null above; the one that waited for the lock must return the
    // first one's object.
    if (auto* manager = theManager.load()) return *manager;
    // Lives until the process ends, like the services it wired.
    auto* manager = new Manager(notifier, services, config(), buildParams().alwaysToken, sleepFor, logger());
    // Published only once the constructor has returned: existing() gives null during the wiring,
    // and after a wiring that threw, the next call tries again.
    theManager = manager;
    return *manager;
}

Manager* Manager::existing() { return theManager.load(); }

void Manager::wire(NotifierInterface& notifier) {
    notifier.addMessage("OrvaLINK is starting...");
    notifier.addMessage("OrvaLINK version: " + orvalinkVersion());

    const bool webUi = isTrue(config_.get("activeUI"), true);
    // The port in use is the one returned here, which need not be the configured one, so later
    // steps take tcpPort_ and not the setting.
    tcpPort_ = get_available_port(portSetting(config_.get("tcpPort"), 8000));
    std::vector<int> handedOut = {tcpPort_};
    if (webUi) {
        log_.info("Starting the web UI server for the API on port", tcpPort_);
        flaskAddress_ = services_.runWebUi(tcpPort_, orvalinkVersion());
        if (flaskAddress_) {
            notifier.addMessage("OrvaLINK's UI is available at address: " + *flaskAddress_);
            notifier.addMessage("TCP port: " + std::to_string(tcpPort_));
        }
    }

    services_.startLastValueStore();
    services_.handEventBusToDownloader(bus_);
    services_.createDispatcher(bus_);
    // Listening before the WebSocket port is searched, so the two never share a port.
    services_.startApiServer(tcpPort_);

    const bool wsEnabled = isTrue(config_.get("wsEnabled"), true);
    log_.info("websocket enabled:", wsEnabled);
    // When this is off, wsPort_ stays empty and none of the handlers below is registered.
    if (wsEnabled) {
        wsPort_ = get_available_port(portSetting(config_.get("wsPort"), 8001), std::cout, handedOut);
        notifier.addMessage("WebSocket Port: " + std::to_string(*wsPort_));
        services_.startWebSocketServer(*wsPort_);
        // The handlers keep a raw this, so the object must stay in place for as long as bus_ can
        // deliver events.
        bus_.register_(EventName::SET_CONFIG, [this](const Json&) { services_.reloadUi(); });
        bus_.register_(EventName::NEW_PASSWORD, [this](const Json&) { services_.sendTokenInvalid(); });
        for (const auto event : {EventName::DOWNLOAD_FINISH, EventName::DOWNLOAD_START, EventName::UPDATE_START})
            bus_.register_(event, [this](const Json& message) { services_.sendAll(message); });
        bus_.register_(EventName::AFD_DOWNLOAD_PROGRESS,
                       [this](const Json& progress) { services_.sendDownloadStatus(progress); });
    }

    const bool withBroker = StoredMqtt::read(config_.get("mqtt", Json::object())).enabled;
    // A failure here costs only MQTT: the steps below still run, so the ready message does not
    // prove a broker link.
    try {
        services_.startMqtt(withBroker);
    } catch (const std::exception& e) {
        log_.error("starting mqtt", e);
    }

    sleep_(std::chrono::milliseconds(1500));
    notifier.addMessage(services_.updateStatusMessage());
    notifier.addMessage("OrvaLINK is ready!");
    services_.setManagerInitialized();
}

std::pair<bool, std::string> Manager::validate_log_download(const std::string& clientIp, const std::string& token) {
    const ClientType type = classifyClient(clientIp, services_.localAddress());
    // The token is validated for every client type, because the arguments are evaluated before
    // logDownloadAllowed decides.
    if (logDownloadAllowed(type, services_.validateToken(token), alwaysToken_)) return {true, ""};
    return {false, "Invalid or missing token"};
}

}  // namespace orva
