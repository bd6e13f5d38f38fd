#pragma once
// The service owner: starts and wires every service in a fixed order with its start-up
// messages, and keeps the ports and addresses that others read.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/managed_services.hpp"
#include "core/config.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"

namespace orva {

class Manager {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // Runs the whole wiring; returns when the service is ready (after at least the 1.5 s
    // pause). Errors other than the MQTT start's reach the caller.
    Manager(NotifierInterface& notifier, ManagedServices& services, Config& settings, bool alwaysToken, Sleep sleep,
            LoggerClass& log);

    // The process-wide Manager: the first call creates and wires it, later calls return it
    // and ignore their arguments.
    static Manager& instance(NotifierInterface& notifier, ManagedServices& services);
    // The process-wide Manager once it exists, else null.
    static Manager* existing();

    int tcp_port() const { return tcpPort_; }
    const std::optional<std::string>& flaskAddress() const { return flaskAddress_; }
    const std::optional<int>& wsPort() const { return wsPort_; }
    EventManager& eventManager() { return bus_; }

    // Whether the client may download the diagnostic bundle; the message when not.
    std::pair<bool, std::string> validate_log_download(const std::string& clientIp, const std::string& token);

private:
    void wire(NotifierInterface& notifier);

    ManagedServices& services_;
    Config& config_;
    bool alwaysToken_;
    Sleep sleep_;
    LoggerClass& log_;
    EventManager bus_;
    int tcpPort_ = 0;
    std::optional<std::string> flaskAddress_;
    std::optional<int> wsPort_;
};

}  // namespace orva
