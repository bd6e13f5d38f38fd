#pragma once
// The turns of the transfers of one meter, as the transfer engine sees them: a transfer registers
// with its priority, waits for its turn before every chunk and signs off on every way out.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "files/file_transfers.hpp"

namespace orva {

class TransferGate {
public:
    struct Ticket {
        Priority priority = Priority::HIGH;
        std::shared_ptr<void> token;  // the gate's own mark of the registration
    };

    virtual ~TransferGate() = default;
    virtual Ticket add_task(Priority priority) = 0;
    // Blocks until the transfer may fetch its next chunk; false when `stop` was requested first.
    virtual bool waitTurn(const Ticket& ticket, std::stop_token stop) = 0;
    virtual void finish_task(const Ticket& ticket) = 0;
};

// A gate where nobody waits: what every transfer of HIGH priority sees.
class OpenTransferGate : public TransferGate {
public:
    Ticket add_task(Priority priority) override { return Ticket{priority, nullptr}; }
    bool waitTurn(const Ticket&, std::stop_token stop) override { return !stop.stop_requested(); }
    void finish_task(const Ticket&) override {}
};

// Makes the gate of a meter the first time a transfer from it starts.
using TransferGateFactory = std::function<std::shared_ptr<TransferGate>(const std::string& serial)>;

// Before every chunk of a LOW transfer: blocks while automatic download is disabled or the meter
// is held, or until `stop` is requested.
using AutomaticDownloadWait = std::function<void(const std::string& serial, std::stop_token stop)>;

}  // namespace orva
