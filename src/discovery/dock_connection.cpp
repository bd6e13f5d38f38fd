/*
 * Carries one meter's traffic over the link its docking station shares among the slots. A write
 * asks the station for buffer space, announces the length, sends the bytes and waits for the
 * acknowledgement; a read fetches blocks until the station reports none left. Both need an open
 * transaction, which holds the station's link as well, so exchanges of different meters do not
 * mix. Construction uses the same fetch command to discard old data.
 */
#include "discovery/dock_connection.hpp"

#include <charconv>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The integer of the last comma-separated field of `text`.
std::optional<long long> lastFieldNumber(std::string_view text) {
    const auto comma = text.rfind(',');
    std::string_view field = comma == std::string_view::npos ? text : text.substr(comma + 1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    long long n = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    // The whole field must be a number: "#W,1001,2048" gives 2048, while "12a", an empty field or
    // an overflowing number gives nothing.
    if (ec != std::errc() || ptr != field.data() + field.size() || field.empty()) return std::nullopt;
    return n;
}

}  // namespace

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial)
    : dockedConnection(std::move(interface), std::move(serial), Options{}) {}

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial, Options options)
    : ConnectionInterface(1000, kBufferSize),
      connectionInterface_(std::move(interface)),
      serial_(std::move(serial)),
      options_(std::move(options)) {
    logger().info("Creating docked connection for serial " + logSafe(serial_));
    TransactionGuard tx(*this);
    connectionInterface_->write(fetchCommand(), 100, true);
    // The whole fetch reply goes, payload included: a rest left on the shared link would be
    // read as the answer of the next exchange of any meter of this station.
    const Bytes first = connectionInterface_->read(1000);
    const std::string reply = latin1(first);
    if (startsWith(reply, "#R," + serial_ + ",")) {
        const auto semicolon = reply.find(';');
        if (semicolon != std::string::npos) {
            const auto n = lastFieldNumber(std::string_view(reply).substr(0, semicolon));
            if (n && *n > 0) {
                // With "#R,1001,300;" and 52 payload bytes in the first packet, 248 are still to
                // come. The ten-second limit keeps a silent station from blocking construction,
                // and what was read is thrown away.
                Bytes dropped;
                readPayload(dropped, first.size() - semicolon - 1, static_cast<std::size_t>(*n), 1000,
                            std::chrono::steady_clock::now() + std::chrono::seconds(10));
            }
        }
    }
    tx.end();
}

std::string dockedConnection::fetchCommand() const {
    return "#@0,R," + serial_ + "," + std::to_string(kBufferSize) + ";";
}

// The station's link is taken before this connection's own mutex. If taking the link throws,
// nothing is held here and there is nothing to undo.
void dockedConnection::begin_transaction() {
    connectionInterface_->begin_transaction();
    dock_mutex.lock();
    held_ = true;
}

void dockedConnection::end_transaction() {
    held_ = false;
    // The mutex is released on both paths; kept after an error, it would block the next
    // begin_transaction for good.
    try {
        connectionInterface_->end_transaction();
    } catch (...) {
        dock_mutex.unlock();
        throw;
    }
    dock_mutex.unlock();
}

void dockedConnection::write(std::span<const std::uint8_t> command, int timeout, bool add_to_Log) {
    if (!held_) {
        logger().error("write without begin_transaction");
        throw MeterError("write without begin_transaction");
    }
    connectionInterface_->write("#@0,W," + serial_ + ",?;", timeout, add_to_Log);
    const std::string space = latin1(connectionInterface_->read(1000));
    // A question mark in place of the serial means the station no longer has the meter, so this is
    // a disconnect and not a failed write.
    if (space == "#W,?;") throw Disconnected();
    if (!startsWith(space, "#W," + serial_ + ",")) throw MeterError("write dock fail");
    // The closing semicolon must go before the number can be parsed: "#W,1001,2048;" leaves 2048
    // bytes of space. A command longer than that is refused before any of it is sent.
    std::string_view field(space);
    if (!field.empty()) field.remove_suffix(1);
    const auto n = lastFieldNumber(field);
    if (!n || *n < static_cast<long long>(command.size())) throw MeterError("write dock fail");
    connectionInterface_->write("#@0,W," + serial_ + "," + std::to_string(command.size()) + ";", timeout, add_to_Log);
    connectionInterface_->write(command, timeout, add_to_Log);
    const std::string ack = "#W," + serial_ + ";";
    // Up to six packets are read, and those that are not the exact acknowledgement are skipped.
    for (int i = 0; i < kAckReads; ++i) {
        if (latin1(connectionInterface_->read(1000)) == ack) return;
    }
    throw MeterError("write dock fail");
}

// `already` is the number of payload bytes that came with the header, `n` the total announced.
// Packets are appended whole, so `collected` can end up longer than announced. The deadline is
// checked between packets, so the last read may overrun it by its own time-out; the caller then
// gets a partial payload without an exception.
void dockedConnection::readPayload(Bytes& collected, std::size_t already, std::size_t n, int timeout,
                                   std::chrono::steady_clock::time_point deadline) {
    std::size_t got = already;
    while (got < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            logger().error("dock read: payload incomplete", got, "of", n);
            return;
        }
        const Bytes packet = connectionInterface_->read(timeout);
        collected.insert(collected.end(), packet.begin(), packet.end());
        got += packet.size();
        logger().info(LogType::readWrite, "len " + std::to_string(collected.size()) + " inc " + std::to_string(n));
    }
}

Bytes dockedConnection::read(int timeout) {
    if (!held_) {
        logger().error("read without begin_transaction");
        throw MeterError("read without begin_transaction");
    }
    Bytes collected;
    const auto start = std::chrono::steady_clock::now();
    // With a time-out of 1000 the budget is 4 s and the default deadline 60 s. The budget limits
    // waiting on empty packets and runs from the start of the whole read, not from each fetch.
    const auto budget = std::chrono::milliseconds(4LL * timeout);
    const auto deadline = start + std::max<std::chrono::steady_clock::duration>(budget, options_.readDeadline);
    int emptyCycles = 0;
    const std::string fetch = fetchCommand();
    while (std::chrono::steady_clock::now() < deadline) {
        connectionInterface_->write(fetch, timeout, true);
        logger().info(LogType::readWrite, "-> " + fetch);
        Bytes packet;
        // Errors other than a disconnect count as an empty reply, so the loop below may still pick
        // up a late answer. An error in that loop is not caught and ends the read.
        try {
            packet = connectionInterface_->read(timeout);
        } catch (const Disconnected&) {
            throw;
        } catch (const std::exception& e) {
            logger().error("dock read " + std::string(e.what()));
            if (options_.resetStation) options_.resetStation();
            packet.clear();  // treated as an empty reply below
        }
        while (packet.empty() && std::chrono::steady_clock::now() - start < budget) {
            logger().info("no rr read more");
            packet = connectionInterface_->read(timeout);
        }
        const std::string reply = latin1(packet);
        if (startsWith(reply, "#R,?")) {
            logger().error("docked Device disconnected " + logSafe(reply));
            throw Disconnected();
        }
        // An empty packet left after the budget ends here too, returning whatever earlier fetches
        // brought.
        if (!startsWith(reply, "#R," + serial_)) return collected;
        const auto semicolon = reply.find(';');
        const auto n = lastFieldNumber(std::string_view(reply).substr(0, semicolon));
        if (!n) throw MeterError("dock read: bad reply " + logSafe(reply));
        logger().info(LogType::readWrite, "inc " + std::to_string(*n));
        if (*n > 0) {
            // Counts this packet's payload apart from earlier blocks: with 2048 bytes collected
            // before and 50 arriving now, readPayload must start from 50, not 2098. The
            // semicolon's index in the text also serves for the bytes, so latin1 must give one
            // character per byte.
            const std::size_t before = collected.size();
            if (semicolon != std::string::npos)
                collected.insert(collected.end(), packet.begin() + semicolon + 1, packet.end());
            readPayload(collected, collected.size() - before, static_cast<std::size_t>(*n), timeout, deadline);
            emptyCycles = 0;
            continue;
        }
        // Zero after some data marks the end of the answer. With nothing collected the meter may
        // still be working, so the fetch is repeated after a pause; the third zero in a row
        // returns empty, after about one second by default.
        if (*n == 0) {
            ++emptyCycles;
            if (!collected.empty()) return collected;
            if (emptyCycles > 2) return {};
            options_.sleep(options_.emptyCyclePause);
            continue;
        }
        // A negative count is neither data nor an end, so the fetch is repeated until the
        // deadline.
        emptyCycles = 0;
    }
    logger().error("dock read: deadline passed for " + logSafe(serial_));
    return collected;
}

void dockedConnection::clear_queue() {
    connectionInterface_->clear_queue();
    TransactionGuard tx(*this);
    // The pause is spent inside the transaction, so other meters of the station cannot use the
    // link meanwhile.
    options_.sleep(options_.clearHold);
    tx.end();
}

}  // namespace orva
