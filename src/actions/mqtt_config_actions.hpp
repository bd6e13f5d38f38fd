#pragma once
// "getMqttConfig" answers the broker settings (the settings' "mqtt" object); "setMqttConfig"
// checks every parameter it was given, then writes the broker password and TLS files and the
// settings, and restarts the service 0.5 s later so the publisher starts with them.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "api/action.hpp"
#include "core/mqtt_files.hpp"

namespace orva {

class Config;

class getMqttConfigAction : public Action {
public:
    explicit getMqttConfigAction(Config& settings);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Config& settings_;
};

class setMqttConfigAction : public Action {
public:
    using Restart = std::function<void()>;

    setMqttConfigAction(Config& settings, MqttCredentialFiles files, Restart restart,
                        std::chrono::milliseconds restartDelay = std::chrono::milliseconds(500));
    // A restart still pending is dropped.
    ~setMqttConfigAction() override;
    void execute(Request& request, const ActionExtras& extras) override;

private:
    // One restart at a time: a request while one is pending adds none.
    void scheduleRestart();

    Config& settings_;
    MqttCredentialFiles files_;
    Restart restart_;
    std::chrono::milliseconds restartDelay_;
    std::mutex timerMutex_;
    std::atomic<bool> restartPending_{false};
    std::jthread timer_;
};

}  // namespace orva
