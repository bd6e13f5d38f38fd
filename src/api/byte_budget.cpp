/*
 * Shares a fixed number of bytes among leases, whose destruction gives the bytes back. A request
 * that does not fit either fails at once or queues with a callback, and a release then grants the
 * queued requests that now fit. The counters and the queue change under one mutex, while callbacks
 * run outside it, so they may call back into the budget.
 */
#include "api/byte_budget.hpp"

#include <vector>

namespace orva {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : owner_(std::move(other.owner_)), bytes_(other.bytes_) {
    other.bytes_ = 0;
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Bytes already held go back first, since overwriting owner_ would lose them; this can run
        // waiting callbacks before the new lease is moved in.
        if (owner_) owner_->release(bytes_);
        owner_ = std::move(other.owner_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

ByteBudget::Lease::~Lease() {
    if (owner_) owner_->release(bytes_);
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(capacity == 0 ? 1 : capacity));
}

std::optional<ByteBudget::Lease> ByteBudget::tryAcquire(std::size_t bytes) {
    bytes = clamp(bytes);
    std::lock_guard lock(mutex_);
    if (inUse_ + bytes > capacity_) return std::nullopt;
    takeLocked(bytes);
    return Lease(shared_from_this(), bytes);
}

// If the bytes fit, the callback runs on the calling thread before the return, which is then null;
// otherwise the returned Wait is the handle for cancel.
std::shared_ptr<ByteBudget::Wait> ByteBudget::acquire(std::size_t bytes, Granted granted) {
    bytes = clamp(bytes);
    {
        std::lock_guard lock(mutex_);
        if (inUse_ + bytes > capacity_) {
            auto wait = std::make_shared<Wait>();
            wait->bytes = bytes;
            wait->granted = std::move(granted);
            queue_.push_back(wait);
            return wait;
        }
        takeLocked(bytes);
    }
    granted(Lease(shared_from_this(), bytes));
    return nullptr;
}

bool ByteBudget::cancel(const std::shared_ptr<Wait>& wait) {
    if (!wait) return false;
    std::vector<std::shared_ptr<Wait>> grant;
    Granted dropped;  // what the callback holds goes outside the lock
    {
        std::lock_guard lock(mutex_);
        // Grant and cancel both set done under the lock, so whichever comes first wins and a
        // callback is never both granted and cancelled.
        if (wait->done) return false;
        wait->done = true;
        dropped = std::move(wait->granted);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == wait) {
                queue_.erase(it);
                break;
            }
        }
    }
    deliver(grant);
    return true;
}

// Walks in arrival order but passes over requests too large for what is free: with capacity 10, 6
// in use and waits of 8 and 3, the 3 is granted and the 8 stays queued.
void ByteBudget::takeGrantableLocked(std::vector<std::shared_ptr<Wait>>& grant) {
    for (auto it = queue_.begin(); it != queue_.end() && inUse_ < capacity_;) {
        if (inUse_ + (*it)->bytes > capacity_) {
            ++it;
            continue;
        }
        takeLocked((*it)->bytes);
        (*it)->done = true;
        grant.push_back(*it);
        it = queue_.erase(it);
    }
}

void ByteBudget::deliver(std::vector<std::shared_ptr<Wait>>& grant) {
    for (auto& w : grant) {
        auto callback = std::move(w->granted);
        callback(Lease(shared_from_this(), w->bytes));
    }
}

void ByteBudget::takeLocked(std::size_t bytes) {
    inUse_ += bytes;
    if (inUse_ > peak_) peak_ = inUse_;
}

void ByteBudget::release(std::size_t bytes) {
    std::vector<std::shared_ptr<Wait>> grant;
    std::function<void()> drained;
    {
        std::lock_guard lock(mutex_);
        inUse_ -= bytes;
        takeGrantableLocked(grant);
        // Reports only after a busy spell: with busy_ at 100, a peak of 40 falling to 0 reports
        // nothing, while a peak of 120 reports once and starts a new count.
        if (inUse_ == 0 && drained_ && peak_ >= busy_) {
            drained = drained_;
            peak_ = 0;
        }
    }
    deliver(grant);
    if (drained) drained();
}

void ByteBudget::whenDrained(std::size_t busy, std::function<void()> drained) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
    drained_ = std::move(drained);
    peak_ = 0;
}

std::size_t ByteBudget::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

std::size_t ByteBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace orva
