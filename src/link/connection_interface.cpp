/*
 * Builds a single request-and-reply exchange on a connection's virtual write and read. read_single
 * gathers packets into one reply inside a TransactionGuard, so begin_transaction and
 * end_transaction stay paired even when a read throws. read_singleStr then accepts that reply only
 * as UTF-8 text that passes checkResponse, and drains the queue when it refuses it.
 */
#include "link/connection_interface.hpp"

#include <exception>

#include "link/exceptions.hpp"

namespace orva {

ConnectionInterface::ConnectionInterface(int defaultTimeout, long long bufferSize)
    : defaultTimeout_(defaultTimeout), bufferSize_(bufferSize) {
    if (bufferSize_ <= 0) throw MeterError("bufferSize must be positive");
}

TransactionGuard::~TransactionGuard() noexcept(false) {
    if (!open_) return;
    open_ = false;
    // A second exception leaving a destructor during unwinding would terminate the program, so
    // here the error of end_transaction is dropped and the first one travels on.
    if (std::uncaught_exceptions() > 0) {
        try {
            c_.end_transaction();
        } catch (...) {
        }
    } else {
        c_.end_transaction();
    }
}

void TransactionGuard::end() {
    if (!open_) return;
    // Cleared before the call, so that the destructor does not end the transaction again if
    // end_transaction throws.
    open_ = false;
    c_.end_transaction();
}

Bytes ConnectionInterface::read_single(std::string_view command, bool /*add_to_Log*/, int timeout) {
    TransactionGuard tx(*this);
    Bytes reply;
    write(command, timeout, false);
    const auto full = static_cast<std::size_t>(bufferSize());
    bool secondChance = true;
    for (;;) {
        Bytes data;
        try {
            data = read(timeout);
        } catch (const TransportTimeout&) {
            // Once reply bytes have come, a silent meter means the reply is complete.
            if (reply.empty()) throw;
            break;
        }
        reply.insert(reply.end(), data.begin(), data.end());
        if (!data.empty()) {
            // A packet below the buffer size ends the reply: with 64, a 130-byte reply arrives as
            // 64, 64 and 2.
            if (data.size() < full) break;
            // A full packet ending in ';' may already be the last one, so a short probe decides;
            // silence or an empty read completes the reply.
            if (data.back() == ';') {
                Bytes probe;
                try {
                    probe = read(1);
                } catch (const TransportTimeout&) {
                    break;
                }
                if (probe.empty()) break;
                reply.insert(reply.end(), probe.begin(), probe.end());
                if (probe.size() < full) break;
            }
            continue;
        }
        if (!reply.empty()) break;
        // Only one empty read is forgiven before the first reply byte.
        if (!secondChance) throw MeterError("no readsingle data");
        secondChance = false;
        Bytes again = read(timeout);
        if (again.empty()) throw MeterError("no readsingle data");
        reply.insert(reply.end(), again.begin(), again.end());
        if (again.size() < full) break;
    }
    tx.end();
    return reply;
}

bool ConnectionInterface::checkResponse(std::string_view command, std::string_view response) {
    return command.substr(0, 2) == response.substr(0, 2);
}

std::string ConnectionInterface::read_singleStr(std::string_view command, bool add_to_Log, int timeout) {
    const Bytes reply = read_single(command, add_to_Log, timeout);
    try {
        if (!isValidUtf8(reply)) throw MeterError("'utf-8' codec can't decode the reply");
        std::string text = latin1(reply);
        if (checkResponse(command, text)) return text;
        // read_single has closed its transaction by now, which matters because clear_queue takes
        // its own.
        clear_queue();
        throw MeterError("checkResponse failed");
    } catch (const Disconnected&) {
        throw;
    } catch (const std::exception& e) {
        try {
            clear_queue();
        } catch (const Disconnected&) {
            throw;
        } catch (...) {
        }
        // A mismatch surfaces as "reading single: checkResponse failed"; only Disconnected passes
        // through unwrapped.
        throw MeterError("reading single", e);
    }
}

}  // namespace orva
