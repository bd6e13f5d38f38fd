/*
 * Counts bytes in use against a fixed capacity and lends them out as move-only leases whose
 * destruction gives them back. A request either takes its bytes at once or joins the queue; a
 * release or a cancel then scans that queue, books the bytes of the requests that now fit, and
 * runs their callbacks after unlocking. A lease that holds bytes also holds a reference to the
 * budget, which therefore outlives it. One mutex guards the counters, the per-holder totals and
 * the queue.
 */
#include "serving/byte_budget.hpp"

#include <condition_variable>
#include <stdexcept>
#include <vector>

namespace orva {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : owner_(std::move(other.owner_)), bytes_(other.bytes_), holder_(std::move(other.holder_)) {
    other.bytes_ = 0;
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release(bytes_, holder_);
        owner_ = std::move(other.owner_);
        bytes_ = other.bytes_;
        holder_ = std::move(other.holder_);
        other.bytes_ = 0;
    }
    return *this;
}

void ByteBudget::Lease::absorb(Lease&& more) {
    if (!more.owner_) return;
    if (!owner_) {
        *this = std::move(more);
        return;
    }
    if (more.owner_ != owner_ || more.holder_ != holder_) throw std::logic_error("a lease absorbs only its own kind");
    // Both amounts are already counted in the budget, so only the figures move: 30 absorbing 20
    // becomes 50, and dropping the owner of `more` keeps its 20 from being released twice.
    bytes_ += more.bytes_;
    more.bytes_ = 0;
    more.owner_.reset();
}

void ByteBudget::Lease::shrinkTo(std::size_t bytes) {
    if (!owner_ || bytes >= bytes_) return;
    // A lease of 100 shrunk to 30 gives back 70 and keeps the rest booked.
    const std::size_t freed = bytes_ - bytes;
    bytes_ = bytes;
    owner_->release(freed, holder_);
}

ByteBudget::Lease::~Lease() {
    // This can run other requests' callbacks on the destroying thread, so a lease must not die
    // under a lock they need.
    if (owner_) owner_->release(bytes_, holder_);
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity, Order order) {
    // With a capacity of 0 every request would be clamped to 0 bytes and fit, which bounds
    // nothing; 1 lets one non-empty request through at a time.
    return std::shared_ptr<ByteBudget>(new ByteBudget(capacity == 0 ? 1 : capacity, order));
}

void ByteBudget::shareByHolder(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    share_ = bytes;
}

bool ByteBudget::fitsShareLocked(std::size_t bytes, const std::string& holder, bool grow) const {
    if (share_ == 0 || holder.empty() || grow) return true;
    const auto it = held_.find(holder);
    // With a share of 100, a holder of 60 may take 40 more but not 41, while one that holds
    // nothing passes with any size.
    return it == held_.end() || it->second + bytes <= share_;
}

std::optional<ByteBudget::Lease> ByteBudget::tryAcquire(std::size_t bytes, const std::string& holder, bool grow) {
    bytes = clamp(bytes);
    std::lock_guard lock(mutex_);
    if (!fitsTotalLocked(bytes) || !fitsShareLocked(bytes, holder, grow) ||
        (order_ == Order::arrival && !queue_.empty()))
        return std::nullopt;
    takeLocked(bytes, holder);
    return Lease(shared_from_this(), bytes, holder);
}

std::shared_ptr<ByteBudget::Wait> ByteBudget::acquire(std::size_t bytes, Granted granted, const std::string& holder,
                                                      bool grow) {
    bytes = clamp(bytes);
    {
        std::lock_guard lock(mutex_);
        if (!fitsTotalLocked(bytes) || !fitsShareLocked(bytes, holder, grow) ||
            (order_ == Order::arrival && !queue_.empty())) {
            auto wait = std::make_shared<Wait>();
            wait->bytes = bytes;
            wait->holder = holder;
            wait->grow = grow;
            wait->granted = std::move(granted);
            queue_.push_back(wait);
            return wait;
        }
        takeLocked(bytes, holder);
    }
    // Runs after unlocking, since a callback that drops its lease locks the same mutex again in
    // release().
    granted(Lease(shared_from_this(), bytes, holder));
    return nullptr;
}

bool ByteBudget::cancel(const std::shared_ptr<Wait>& wait) {
    if (!wait) return false;
    std::vector<std::shared_ptr<Wait>> grant;
    Granted dropped;  // what the callback holds goes outside the lock
    {
        std::lock_guard lock(mutex_);
        // The flag changes under the lock, so either the grant or the cancel wins; after a true
        // result the callback never runs.
        if (wait->done) return false;
        wait->done = true;
        dropped = std::move(wait->granted);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == wait) {
                queue_.erase(it);
                break;
            }
        }
        // In arrival order the ones behind it may fit now.
        takeGrantableLocked(grant);
    }
    deliver(grant);
    return true;
}

std::optional<ByteBudget::Lease> ByteBudget::acquireWaiting(std::size_t bytes, std::stop_token stop,
                                                            const std::function<bool()>& giveUp,
                                                            std::chrono::milliseconds recheck) {
    // Shared with the callback, because the waiting thread may return with the lease before the
    // granting thread has reached notify_all().
    struct Slot {
        std::mutex mutex;
        std::condition_variable_any granted;
        std::optional<Lease> lease;
    };
    auto slot = std::make_shared<Slot>();
    const auto wait = acquire(bytes, [slot](Lease lease) {
        {
            std::lock_guard lock(slot->mutex);
            slot->lease = std::move(lease);
        }
        slot->granted.notify_all();
    });
    std::optional<Lease> lease;
    {
        std::unique_lock lock(slot->mutex);
        const auto has = [&] { return slot->lease.has_value(); };
        while (!has() && !stop.stop_requested() && !(giveUp && giveUp())) {
            slot->granted.wait_for(lock, stop, recheck, has);
        }
        if (!has()) {
            lock.unlock();
            // False means the grant won: the bytes are booked and the callback will fill the slot,
            // so the wait below needs no stop check.
            if (cancel(wait)) return std::nullopt;
            lock.lock();
            slot->granted.wait(lock, has);  // granted meanwhile; it goes back with `lease`
            lease = std::move(slot->lease);
            lock.unlock();
            return std::nullopt;
        }
        lease = std::move(slot->lease);
    }
    return lease;
}

// With capacity 100, 70 in use and 50, 20 and 10 queued, the fitting order skips the 50 and grants
// 20 and 10; arrival order stops at the 50.
void ByteBudget::takeGrantableLocked(std::vector<std::shared_ptr<Wait>>& grant) {
    for (auto it = queue_.begin(); it != queue_.end() && inUse_ < capacity_;) {
        if (!fitsTotalLocked((*it)->bytes)) {
            if (order_ == Order::arrival) break;
            ++it;
            continue;
        }
        // One that waits for its own share holds up nobody else.
        if (!fitsShareLocked((*it)->bytes, (*it)->holder, (*it)->grow)) {
            ++it;
            continue;
        }
        takeLocked((*it)->bytes, (*it)->holder);
        (*it)->done = true;
        grant.push_back(*it);
        it = queue_.erase(it);
    }
}

void ByteBudget::deliver(std::vector<std::shared_ptr<Wait>>& grant) {
    for (auto& w : grant) {
        auto callback = std::move(w->granted);
        callback(Lease(shared_from_this(), w->bytes, std::move(w->holder)));
    }
}

void ByteBudget::takeLocked(std::size_t bytes, const std::string& holder) {
    inUse_ += bytes;
    if (inUse_ > peak_) peak_ = inUse_;
    if (!holder.empty()) held_[holder] += bytes;
}

void ByteBudget::release(std::size_t bytes, const std::string& holder) {
    std::vector<std::shared_ptr<Wait>> grant;
    std::function<void()> drained;
    {
        std::lock_guard lock(mutex_);
        inUse_ -= bytes;
        if (!holder.empty()) {
            if (auto it = held_.find(holder); it != held_.end() && (it->second -= bytes) == 0) held_.erase(it);
        }
        takeGrantableLocked(grant);
        // Checked after the queue is served, so bytes that pass straight to a waiter do not count
        // as drained. With a busy mark of 64, a peak of 40 falling to 0 runs nothing and the peak
        // is kept.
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

std::size_t ByteBudget::inUseBy(const std::string& holder) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
}

std::size_t ByteBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t ByteBudget::awaitingFrom(const std::string& holder) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& wait : queue_) {
        const bool own = !holder.empty() && wait->holder == holder;
        // A request of another holder that is blocked by its own share is left out, even if the
        // total is short too, since this holder's bytes alone would not free it.
        if (own || (!fitsTotalLocked(wait->bytes) && fitsShareLocked(wait->bytes, wait->holder, wait->grow))) ++count;
    }
    return count;
}

}  // namespace orva
