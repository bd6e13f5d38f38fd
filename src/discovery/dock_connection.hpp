#pragma once
// The connection of one meter in a docking station: its commands and replies travel over
// the station's link, addressed by the meter's serial.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/clock.hpp"
#include "link/connection_interface.hpp"

namespace orva {

class dockedConnection : public ConnectionInterface {
public:
    static constexpr int kBufferSize = 2048;
    static constexpr int kAckReads = 6;
    // No read holds the station's link longer than this, whatever the station reports.
    static constexpr std::chrono::seconds kReadDeadline{60};

    struct Options {
        SleepFn sleep = realSleep();
        // The station's reset after a failed fetch (Windows only); none elsewhere.
        std::function<void()> resetStation;
        std::chrono::milliseconds emptyCyclePause{500};
        std::chrono::milliseconds clearHold{2000};
        std::chrono::milliseconds readDeadline = kReadDeadline;
    };

    // Fetches and drops whatever the station still holds for this meter.
    dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial);
    dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial, Options options);

    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int timeout = 4000, bool add_to_Log = true) override;
    Bytes read(int timeout = 1000) override;
    void begin_transaction() override;
    void end_transaction() override;
    void clear_queue() override;

    const std::string& serial() const { return serial_; }
    const std::shared_ptr<ConnectionInterface>& link() const { return connectionInterface_; }

private:
    std::string fetchCommand() const;
    // Reads the rest of a fetch reply's payload after its header packet.
    void readPayload(Bytes& collected, std::size_t already, std::size_t n, int timeout,
                     std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<ConnectionInterface> connectionInterface_;
    std::string serial_;
    Options options_;
    std::mutex dock_mutex;
    std::atomic<bool> held_{false};
};

}  // namespace orva
