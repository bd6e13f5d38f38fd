/*
 * Shares out the turns of one meter's transfers by giving each MEDIUM or LOW transfer an event
 * that is set while it holds the turn. add_task queues the event, the transfer blocks on it in
 * waitTurn, and finish_task hands the turn on; HIGH transfers are merely counted. The queues, the
 * count and the current holder change under lock_, but waiting happens outside it. Pausing is
 * cooperative: a paused transfer finds its event cleared when it next calls waitTurn.
 */
#include "autodownload/priority_controller.hpp"

#include <algorithm>

namespace orva {

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    // Notified after the mutex is released, so a woken waiter does not block on it at once.
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [this] { return set_; });
}

bool Event::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

std::deque<PriorityController::EventPtr>& PriorityController::queue(Priority priority) {
    return priority == Priority::MEDIUM ? medium_ : low_;
}

TransferGate::Ticket PriorityController::add_task(Priority priority) {
    if (priority == Priority::HIGH) {
        // highStarted takes lock_ itself, and the mutex is not recursive, so the lock must not be
        // held here.
        highStarted();
        return Ticket{priority, nullptr};
    }
    auto event = std::make_shared<Event>();
    std::lock_guard lock(lock_);
    queue(priority).push_back(event);
    scheduleNextLocked();
    return Ticket{priority, event};
}

bool PriorityController::waitTurn(const Ticket& ticket, std::stop_token stop) {
    if (ticket.priority == Priority::HIGH || !ticket.token) return !stop.stop_requested();
    return std::static_pointer_cast<Event>(ticket.token)->wait(stop);
}

void PriorityController::finish_task(const Ticket& ticket) {
    std::lock_guard lock(lock_);
    if (ticket.priority == Priority::HIGH) {
        highFinishedLocked();
        return;
    }
    const auto event = std::static_pointer_cast<Event>(ticket.token);
    // The holder of the turn is in neither queue, so dropping current_ is enough; a waiting or
    // paused transfer is taken out of its queue instead.
    if (event && event == current_) {
        current_.reset();
        currentPriority_.reset();
    } else if (event) {
        auto& waiting = queue(ticket.priority);
        waiting.erase(std::remove(waiting.begin(), waiting.end(), event), waiting.end());
    }
    scheduleNextLocked();
}

void PriorityController::highStarted() {
    std::lock_guard lock(lock_);
    ++highActive_;
    if (current_) {
        current_->clear();
        queue(*currentPriority_).push_front(current_);
        current_.reset();
        currentPriority_.reset();
    }
}

void PriorityController::highFinishedLocked() {
    if (highActive_ > 0) --highActive_;
    if (highActive_ == 0) scheduleNextLocked();
}

void PriorityController::scheduleNextLocked() {
    if (highActive_ > 0) return;
    // A running MEDIUM is never displaced by another one. With no holder the optional is empty and
    // compares unequal.
    if (currentPriority_ == Priority::MEDIUM) return;
    if (!medium_.empty()) {
        // Example: LOW A runs and MEDIUM B arrives. A is cleared and put at the head of low_, B is
        // set, and when B finishes A resumes before LOW transfers queued behind it.
        if (current_) {
            current_->clear();
            low_.push_front(current_);
        }
        current_ = medium_.front();
        medium_.pop_front();
        currentPriority_ = Priority::MEDIUM;
        current_->set();
        return;
    }
    if (currentPriority_ == Priority::LOW) return;
    if (!low_.empty()) {
        current_ = low_.front();
        low_.pop_front();
        currentPriority_ = Priority::LOW;
        current_->set();
        return;
    }
    current_.reset();
    currentPriority_.reset();
}

int PriorityController::highActive() const {
    std::lock_guard lock(lock_);
    return highActive_;
}

std::optional<Priority> PriorityController::currentPriority() const {
    std::lock_guard lock(lock_);
    return currentPriority_;
}

std::size_t PriorityController::queued(Priority priority) const {
    std::lock_guard lock(lock_);
    return priority == Priority::MEDIUM ? medium_.size() : low_.size();
}

}  // namespace orva
