#pragma once
// The turns of the transfers of one meter. HIGH transfers (a client's own download) never wait
// and, while any runs, hold every other transfer back. Of the MEDIUM (a fetch into the store a
// client asked for) and LOW (the automatic pass) transfers one at a time fetches; a waiting MEDIUM
// pauses a running LOW. Within a priority first come, first served, except that a paused transfer
// goes back to the head of its queue.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "autodownload/transfer_gate.hpp"

namespace orva {

// A manual-reset signal: set wakes every waiter and later waits return at once; clear makes
// later waits block.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // False when `stop` was requested before the event was set.
    bool wait(std::stop_token stop = {});
    // Waits at most `timeout`; true when set.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool set_ = false;
};

class PriorityController : public TransferGate {
public:
    Ticket add_task(Priority priority) override;
    bool waitTurn(const Ticket& ticket, std::stop_token stop) override;
    void finish_task(const Ticket& ticket) override;

    // For tests: what the controller holds now.
    int highActive() const;
    std::optional<Priority> currentPriority() const;
    std::size_t queued(Priority priority) const;

private:
    using EventPtr = std::shared_ptr<Event>;
    std::deque<EventPtr>& queue(Priority priority);
    void highStarted();
    void highFinishedLocked();
    void scheduleNextLocked();

    mutable std::mutex lock_;
    int highActive_ = 0;
    EventPtr current_;
    std::optional<Priority> currentPriority_;
    std::deque<EventPtr> medium_;
    std::deque<EventPtr> low_;
};

}  // namespace orva
