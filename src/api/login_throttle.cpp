/*
 * Keeps a failure count per address and turns it into a wait before the next check. An attempt
 * reads its delay and reserves a waiting slot under the mutex, sleeps and runs the check with the
 * mutex released, then locks again to give back the slot and record the result. The methods ending
 * in Locked expect the caller to hold the mutex.
 */
#include "api/login_throttle.hpp"

#include <thread>

#include "core/logger.hpp"

namespace orva {

LoginThrottle& LoginThrottle::instance() {
    static LoginThrottle throttle;
    return throttle;
}

LoginThrottle::LoginThrottle() : LoginThrottle(Options{}) {}

LoginThrottle::LoginThrottle(Options options, Clock clock, Sleep sleep)
    : options_(options), clock_(std::move(clock)), sleep_(std::move(sleep)) {
    // An empty clock or sleep falls back to the real one; passing both lets a caller drive time
    // itself.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!sleep_) sleep_ = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    // With a limit of zero the table would count as full even when empty, so one is the least
    // allowed.
    if (options_.maxAddresses == 0) options_.maxAddresses = 1;
}

std::chrono::milliseconds LoginThrottle::delayLocked(const Record& record) const {
    if (record.failures < options_.freeAttempts) return std::chrono::milliseconds(0);
    auto delay = options_.firstDelay;
    // With the default options 5 failures give 500 ms, 6 give 1000 and 9 give 8000; the loop then
    // stops, so a large count cannot overflow the delay.
    for (std::size_t i = options_.freeAttempts; i < record.failures && delay < options_.maxDelay; ++i) delay *= 2;
    // Doubling can step past a cap that is no exact multiple: with a cap of 3000, 2000 becomes
    // 4000 and is cut back here.
    return std::min(delay, options_.maxDelay);
}

// The address's record, forgotten first when it is old; end() when there is none.
LoginThrottle::Table::iterator LoginThrottle::freshLocked(const std::string& address,
                                                          std::chrono::steady_clock::time_point now) {
    auto it = table_.find(address);
    // A waiting record is kept however old it is, because its attempt still has to clear the flag.
    if (it != table_.end() && !it->second.waiting && now - it->second.last > options_.forgetAfter) {
        table_.erase(it);
        return table_.end();
    }
    return it;
}

LoginThrottle::Record& LoginThrottle::recordLocked(const std::string& address,
                                                   std::chrono::steady_clock::time_point now) {
    if (auto it = freshLocked(address, now); it != table_.end()) return it->second;
    if (table_.size() >= options_.maxAddresses) {
        // The address idle longest makes room; one with an attempt waiting is kept.
        auto oldest = table_.end();
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            if (it->second.waiting) continue;
            if (oldest == table_.end() || it->second.last < oldest->second.last) oldest = it;
        }
        // When every record is waiting nothing is evicted, and the table grows past maxAddresses
        // for the moment.
        if (oldest != table_.end()) table_.erase(oldest);
    }
    return table_[address];
}

bool LoginThrottle::attempt(const std::string& address, const std::function<bool()>& check) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        auto it = freshLocked(address, clock_());
        if (it != table_.end()) {
            delay = delayLocked(it->second);
            if (delay.count() > 0) {
                // Refusal leaves the failure count as it was, since no password was judged.
                if (it->second.waiting || waiting_ >= options_.maxWaiting) return false;
                it->second.waiting = true;
                ++waiting_;
            }
        }
    }
    if (delay.count() > 0) {
        logger().info(LogType::general, "Login from", address, "after repeated wrong passwords: waiting", delay.count(),
                      "ms");
        sleep_(delay);
    }
    // Under the lock: the attempt no longer waits.
    auto endWait = [&] {
        // An attempt without a delay took no slot, so it has none to return.
        if (delay.count() == 0) return;
        // The record may be gone: an earlier undelayed attempt from this address can succeed
        // during the wait and erase it. The slot is returned regardless.
        if (auto it = table_.find(address); it != table_.end()) it->second.waiting = false;
        --waiting_;
    };
    bool right = false;
    try {
        right = check();
    } catch (...) {
        // A check that throws is neither success nor failure: the slot is freed and the count
        // stays.
        std::lock_guard lock(mutex_);
        endWait();
        throw;
    }
    std::lock_guard lock(mutex_);
    // Read after the check, so the forget period runs from the end of the attempt and not from
    // before its wait.
    const auto now = clock_();
    endWait();
    if (right) {
        table_.erase(address);
    } else {
        Record& record = recordLocked(address, now);
        ++record.failures;
        record.last = now;
    }
    return right;
}

std::chrono::milliseconds LoginThrottle::delayFor(const std::string& address) {
    std::lock_guard lock(mutex_);
    // Even this query can drop an expired record, which is why the method is not const.
    auto it = freshLocked(address, clock_());
    return it == table_.end() ? std::chrono::milliseconds(0) : delayLocked(it->second);
}

std::size_t LoginThrottle::addressCount() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace orva
