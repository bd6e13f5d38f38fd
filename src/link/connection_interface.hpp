#pragma once
// The abstract connection to one meter: every command reaches a meter through it.
// Kinds: UsbConnection (own USB link), LoggingConnection (traffic log wrapper), dockedConnection.

#include <span>
#include <string>
#include <string_view>

#include "link/bytes.hpp"

namespace orva {

class ConnectionInterface {
public:
    static constexpr int kSingleTimeoutMs = 5000;

    // Throws MeterError "bufferSize must be positive" for a bufferSize of 0 or less.
    explicit ConnectionInterface(int defaultTimeout = 1000, long long bufferSize = 64);
    virtual ~ConnectionInterface() = default;
    ConnectionInterface(const ConnectionInterface&) = delete;
    ConnectionInterface& operator=(const ConnectionInterface&) = delete;

    // Raw transport operations; `write` and `read` only between begin_ and end_transaction.
    virtual void write(std::span<const std::uint8_t> command, int timeout = 4000, bool add_to_Log = true) = 0;
    void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) {
        write(asBytes(command), timeout, add_to_Log);
    }
    virtual Bytes read(int timeout = 1000) = 0;
    virtual void begin_transaction() = 0;
    virtual void end_transaction() = 0;

    // One request and its raw reply in one transaction of its own.
    virtual Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = kSingleTimeoutMs);
    // True when the first two characters are equal.
    static bool checkResponse(std::string_view command, std::string_view response);
    // One request; the reply as text, accepted only when it echoes the request's group.
    std::string read_singleStr(std::string_view command, bool add_to_Log = true, int timeout = kSingleTimeoutMs);
    // Reads and drops whatever the meter still has to send; takes the transaction itself.
    virtual void clear_queue() = 0;

    virtual int defaultTimeout() const { return defaultTimeout_; }
    virtual long long bufferSize() const { return bufferSize_; }

protected:
    // For wrappers that take both values from the connection they wrap.
    struct NoInit {};
    explicit ConnectionInterface(NoInit) {}

private:
    int defaultTimeout_ = 1000;
    long long bufferSize_ = 64;
};

// Begins a transaction and ends it on every path.
class TransactionGuard {
public:
    explicit TransactionGuard(ConnectionInterface& c) : c_(c) { c_.begin_transaction(); }
    ~TransactionGuard() noexcept(false);
    // Ends the transaction now so that an error of end_transaction reaches the caller.
    void end();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

private:
    ConnectionInterface& c_;
    bool open_ = true;
};

}  // namespace orva
