#pragma once
// The traffic-logging wrapper through which every meter's connection is used.

#include <memory>
#include <mutex>
#include <string>

#include "link/connection_interface.hpp"
#include "link/log_enabler.hpp"

namespace orva {

class LoggingConnection : public ConnectionInterface {
public:
    static constexpr int kWrappedSingleTimeoutMs = 10000;
    // A command longer than this is shown in its traffic lines as its first this many bytes and a
    // marker, unless the switch keeps commands whole (a setup upload).
    static constexpr std::size_t kMaxLoggedCommandBytes = 64 * 1024;

    explicit LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                               std::string logSerial = "unknown", std::string logType = "unknown",
                               std::shared_ptr<LogEnabler> logCondition = LogEnabler::shared(),
                               std::size_t maxLogLen = 500);

    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int timeout = 4000, bool add_to_Log = true) override;
    Bytes read(int timeout = 1000) override;
    void begin_transaction() override { inner_->begin_transaction(); }
    void end_transaction() override { inner_->end_transaction(); }
    Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = kWrappedSingleTimeoutMs) override;
    void clear_queue() override;

    int defaultTimeout() const override { return inner_->defaultTimeout(); }
    long long bufferSize() const override { return inner_->bufferSize(); }

    void update_logging_info(std::string logSerial, std::string logType);

    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return inner_; }
    const std::shared_ptr<LogEnabler>& condition() const { return condition_; }
    std::string logSerial() const;
    std::string logType() const;

private:
    std::string prefix() const;
    bool cutsCommand(std::size_t size) const;
    // A text command as its traffic lines show it: cut past kMaxLoggedCommandBytes.
    std::string shownCommand(std::string_view command) const;
    static std::string cutMarker(std::size_t size);

    std::shared_ptr<ConnectionInterface> inner_;
    mutable std::mutex namesMutex_;
    std::string logSerial_;
    std::string logType_;
    std::shared_ptr<LogEnabler> condition_;
    std::size_t maxLogLen_;
};

}  // namespace orva
