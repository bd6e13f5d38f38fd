/*
 * Wraps another connection, forwards the traffic to it and logs what went through. Traffic lines
 * are written after the inner call succeeds and only while the LogEnabler is on, whereas errors
 * from read and read_single are logged regardless of the switch and rethrown unchanged. The serial
 * and type that prefix these lines are guarded by namesMutex_, so update_logging_info can replace
 * them while another thread logs.
 */
#include "link/logging_connection.hpp"

#include <algorithm>
#include <exception>

#include "core/logger.hpp"

namespace orva {

// Created on the first call, which C++ makes thread-safe for a local static; disabling this
// instance silences every holder of it.
const std::shared_ptr<LogEnabler>& LogEnabler::shared() {
    static const std::shared_ptr<LogEnabler> instance = std::make_shared<LogEnabler>();
    return instance;
}

LoggingConnection::LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface, std::string logSerial,
                                     std::string logType, std::shared_ptr<LogEnabler> logCondition,
                                     std::size_t maxLogLen)
    : ConnectionInterface(NoInit{}),
      inner_(std::move(connectionInterface)),
      logSerial_(std::move(logSerial)),
      logType_(std::move(logType)),
      condition_(logCondition ? std::move(logCondition) : LogEnabler::shared()),
      maxLogLen_(maxLogLen) {}

std::string LoggingConnection::logSerial() const {
    std::lock_guard lock(namesMutex_);
    return logSerial_;
}

std::string LoggingConnection::logType() const {
    std::lock_guard lock(namesMutex_);
    return logType_;
}

// Both names are read under one lock, so a line cannot pair an old serial with a new type.
std::string LoggingConnection::prefix() const {
    std::lock_guard lock(namesMutex_);
    return logSerial_ + " " + logType_;
}

void LoggingConnection::write(std::span<const std::uint8_t> command, int timeout, bool add_to_Log) {
    inner_->write(command, timeout, add_to_Log);
    if (*condition_) {
        // Text commands show as text; commands that carry bytes (uploads) as bytes.
        const bool text =
            std::all_of(command.begin(), command.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
        if (cutsCommand(command.size())) {
            logger().info(LogType::readWrite, prefix() +
                                                  " write: " + printable(command.first(kMaxLoggedCommandBytes), !text) +
                                                  cutMarker(command.size()));
        } else {
            logger().info(LogType::readWrite, prefix() + " write: " + printable(command, !text));
        }
    }
}

bool LoggingConnection::cutsCommand(std::size_t size) const {
    // A command of exactly kMaxLoggedCommandBytes is still logged whole.
    return size > kMaxLoggedCommandBytes && !condition_->keepsCommandsWhole();
}

std::string LoggingConnection::shownCommand(std::string_view command) const {
    if (!cutsCommand(command.size())) return std::string(command);
    // Reading command[end] below is in range because a cut command is longer than the limit. If
    // the limit falls on the second byte of a two-byte character, end steps back by one and the
    // character is left out entirely.
    std::size_t end = kMaxLoggedCommandBytes;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80) --end;
    return std::string(command.substr(0, end)) + cutMarker(command.size());
}

std::string LoggingConnection::cutMarker(std::size_t size) {
    return " [cut: " + std::to_string(size) + " bytes in all]";
}

Bytes LoggingConnection::read(int timeout) {
    try {
        Bytes packet = inner_->read(timeout);
        if (*condition_) {
            if (packet.size() > maxLogLen_) {
                logger().info(LogType::readWrite, prefix() + " read: " + std::to_string(packet.size()) + "bytes");
            } else {
                logger().info(LogType::readWrite, prefix() + " read: " + printable(packet, true));
            }
        }
        return packet;
    } catch (const std::exception& e) {
        logger().error(prefix() + " read: " + e.what());
        throw;
    }
}

Bytes LoggingConnection::read_single(std::string_view command, bool add_to_Log, int timeout) {
    try {
        // The inner connection runs its own write and read here, not the ones of this wrapper, so
        // the exchange gives one line instead of one per packet.
        Bytes reply = inner_->read_single(command, add_to_Log, timeout);
        if (*condition_) {
            // A reply of maxLogLen_ bytes or more is logged by its size alone.
            const std::string shown =
                reply.size() < maxLogLen_ ? "bytearray(" + printable(reply, true) + ")" : std::to_string(reply.size());
            logger().info(LogType::readWrite, prefix() + " read_single: " + shownCommand(command) + " -> " + shown);
        }
        return reply;
    } catch (const std::exception& e) {
        logger().error(prefix() + " read_single: " + shownCommand(command) + " -> " + e.what());
        throw;
    }
}

void LoggingConnection::clear_queue() {
    logger().warning("clearing queue");
    inner_->clear_queue();
}

void LoggingConnection::update_logging_info(std::string logSerial, std::string logType) {
    {
        // The lock ends with this block because the getters in the log line below take namesMutex_
        // themselves.
        std::lock_guard lock(namesMutex_);
        logSerial_ = std::move(logSerial);
        logType_ = std::move(logType);
    }
    logger().info("Updated logging info - Serial: " + this->logSerial() + ", Type: " + this->logType());
}

}  // namespace orva
