/*
 * Exchanges bytes with one USB meter through an outgoing and an incoming endpoint. A caller opens
 * a transaction, writes and reads as often as it needs, and ends it; write and read throw when no
 * transaction is open. The constructor runs such a transaction itself to drain old data, so
 * creating a connection can block.
 */
#include "link/usb_connection.hpp"

#include <algorithm>
#include <thread>

#include "core/logger.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {
long long sliceSize(const EndPoint& ep) {
    const auto size = ep.get_buffer_size();
    return size ? static_cast<long long>(*size) : 64;
}
}  // namespace

// Base classes are initialised first, so `ep` is still valid in sliceSize(*ep) although ep_ takes
// it over afterwards.
UsbConnection::UsbConnection(std::shared_ptr<void> dev, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in,
                             int address, std::chrono::milliseconds pause)
    : ConnectionInterface(4000, sliceSize(*ep)),
      dev_(std::move(dev)),
      ep_(std::move(ep)),
      epIn_(std::move(ep_in)),
      address_(address),
      pause_(pause) {
    clear_queue();
}

long long UsbConnection::get_ep_buffer_size() const { return sliceSize(*ep_); }

// The mutex is not recursive, so a thread must not begin twice. held_ tells that a transaction is
// open, not which thread owns it.
void UsbConnection::begin_transaction() {
    usb_mutex.lock();
    held_.store(true);
}

// The pause passes before the unlock, so the next transaction cannot cut it short. The flag falls
// before the unlock too, or it could wipe out the next holder's true.
void UsbConnection::end_transaction() {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    held_.store(false);
    usb_mutex.unlock();
}

void UsbConnection::write(std::span<const std::uint8_t> command, int /*timeout*/, bool /*add_to_Log*/) {
    if (!held_.load()) {
        logger().error("write without begin_transaction");
        throw MeterError("write without begin_transaction");
    }
    while (!command.empty()) {
        // At least 1, so a reported size of 0 cannot stall the loop. With 64, a command of 150
        // bytes goes out as 64, 64 and 22.
        const auto n = static_cast<std::size_t>(std::max<long long>(1, get_ep_buffer_size()));
        const auto piece = command.first(std::min(n, command.size()));
        ep_->write(piece, UnixEncpoint::kWriteTimeoutMs);
        command = command.subspan(piece.size());
    }
}

Bytes UsbConnection::read(int timeout) {
    if (!held_.load()) {
        logger().error("read without begin_transaction");
        throw MeterError("read without begin_transaction");
    }
    return epIn_->read(64, timeout);
}

// Takes the transaction itself, so it must not be called inside one.
void UsbConnection::clear_queue() {
    begin_transaction();
    const auto deadline = std::chrono::steady_clock::now() + kDrainMaxTime;
    std::size_t drained = 0;
    try {
        for (;;) {
            const Bytes data = read(kDrainReadTimeoutMs);
            if (data.empty()) break;
            drained += data.size();
            if (drained >= kDrainMaxBytes || std::chrono::steady_clock::now() >= deadline) {
                logger().warning("drain stopped after", drained, "bytes");
                break;
            }
        }
    } catch (...) {
        // A silent or gone meter ends the drain; the next exchange meets the loss itself.
    }
    end_transaction();
}

}  // namespace orva
