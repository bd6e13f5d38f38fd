#pragma once
// Worker jobs of a server that will still post to its io context: the context is destroyed only
// once none is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orva {

class InFlight {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    // Told under the lock: once the count is zero the server may go, this with it.
    void end() {
        std::lock_guard lock(mutex_);
        --count_;
        done_.notify_all();
    }
    void waitForNone() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return count_ == 0; });
    }
    // False when some are still running after `bound`.
    bool waitForNone(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, bound, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_ = 0;
};

}  // namespace orva
