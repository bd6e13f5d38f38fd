#pragma once
// One connected meter: its identity, its model's command set, its once-a-second poll loop,
// its status record and setup upload.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "device/device_environment.hpp"
#include "device/device_info.hpp"
#include "device/disconnectable.hpp"
#include "link/connection_helper.hpp"
#include "link/connection_interface.hpp"
#include "link/logging_connection.hpp"

namespace orva {

enum class SetupUploadResult { incompatible, uploaded, failed };

class Device : public disConnectable, public std::enable_shared_from_this<Device> {
public:
    // Rounds of serial reading at construction (each is the command set's own bounded read).
    static constexpr int kSerialTries = 3;

    // Reads the meter's serial (bounded: a meter that never tells it, or goes, ends construction
    // with an error) and builds the identity record, the traffic log and the model's command set.
    Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type, std::string subType,
           bool connectOrvanet, DeviceEnvironment environment);
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Every call fills the history gap; the first also opens the cloud link (where allowed),
    // starts the measurement and starts the poll thread.
    void startLoop();
    // Runs once: marks the meter gone, stores the disconnect marker, stops the loop, closes the
    // cloud link and leaves the registry. Later calls do nothing.
    void disconnected() override;
    std::optional<std::string> meterSerial() const override { return serial; }

    bool operator==(const Device& other) const { return serial == other.serial; }
    bool equalsSerial(const std::string& text) const { return serial == text; }
    // False when the serial is not a decimal number.
    bool equalsSerial(long long number) const;
    // "type: <type> serial: <serial>"
    std::string toString() const;

    bool checkSetupCompatibility(const Bytes& setupBytes) const;
    // Checks, stops the measurement, waits 2 s and uploads. The meter stays stopped until
    // something else starts it.
    SetupUploadResult writeSetup(const Bytes& setupBytes, bool overWrite);

    // The twelve-key status record. A failed exchange of memory size, free memory, spectrum type
    // or integration period, or an answer of theirs that does not parse (a memory size of 0),
    // ends the read with a MeterError (naming what failed) before any further exchange; a failed
    // firmware, name, state or battery read leaves its field null ("stopped" for the state).
    nlohmann::ordered_json get_device_status();

    // --- fields read by other subsystems (constant after construction) ---
    const std::shared_ptr<connectionHelper>& connection() const { return connection_; }
    const std::shared_ptr<LoggingConnection>& connectionInterface() const { return loggingConnection_; }
    const DeviceInfo& info() const { return info_; }
    const std::string type;
    std::string serial;
    std::string subtype;
    std::string hashedSerial;
    const bool shouldConnectOrvanet;

    // Waits up to `timeout` for the poll thread to end (after disconnected()); true when it has
    // ended or never started. The thread keeps the device alive while it runs.
    bool joinLoop(std::chrono::milliseconds timeout);

    bool loopStarted() const { return loopStarted_.load(); }
    bool loopRunning() const { return loopStarted_.load() && !loopEnded_.load(); }
    // Cloud link state for the status record.
    bool orvanetConnected() const;

    // One poll and the loop body; public for tests that drive them directly.
    void Device_loop_step();
    void Device_Default_Loop(std::stop_token stop);

private:
    void loopSleep(std::chrono::steady_clock::duration d);
    std::chrono::steady_clock::time_point now() const;

    DeviceEnvironment env_;
    std::shared_ptr<LogEnabler> logController_;
    std::shared_ptr<LoggingConnection> loggingConnection_;
    std::shared_ptr<connectionHelper> connection_;
    DeviceInfo info_;

    mutable std::mutex cacheMutex_;  // memorySize, firmware, deviceName
    long long memorySize_ = 0;
    std::string firmware_;
    std::string deviceName_;

    mutable std::mutex orvanetMutex_;
    std::unique_ptr<CloudLink> orvanetConnection_;

    std::atomic<bool> loopStarted_{false};
    std::atomic<bool> loopEnded_{false};
    std::atomic<bool> destroyEvent_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    std::jthread loopThread_;
};

}  // namespace orva
