#pragma once
// One meter's traffic-logging switch, shared by its LoggingConnection and its command set.

#include <atomic>
#include <memory>

namespace orva {

class LogEnabler {
public:
    void enable() { on_.store(true); }
    void disable() { on_.store(false); }
    explicit operator bool() const { return on_.load(); }

    // While a setup upload is written its command is logged whole; every other long command is
    // logged cut.
    void keepCommandsWhole(bool whole) { whole_.store(whole); }
    bool keepsCommandsWhole() const { return whole_.load(); }

    // The switch shared by every wrapper and command set made without one of their own.
    static const std::shared_ptr<LogEnabler>& shared();

private:
    std::atomic<bool> on_{true};
    std::atomic<bool> whole_{false};
};

// Logs the commands written while it lives whole, on every path.
class WholeCommandLogging {
public:
    explicit WholeCommandLogging(LogEnabler& e) : e_(e) { e_.keepCommandsWhole(true); }
    ~WholeCommandLogging() { e_.keepCommandsWhole(false); }
    WholeCommandLogging(const WholeCommandLogging&) = delete;
    WholeCommandLogging& operator=(const WholeCommandLogging&) = delete;

private:
    LogEnabler& e_;
};

// Switches logging off for the rest of a transfer and on again on every path.
class LoggingPause {
public:
    explicit LoggingPause(LogEnabler& e) : e_(e) { e_.disable(); }
    ~LoggingPause() { e_.enable(); }
    LoggingPause(const LoggingPause&) = delete;
    LoggingPause& operator=(const LoggingPause&) = delete;

private:
    LogEnabler& e_;
};

}  // namespace orva
