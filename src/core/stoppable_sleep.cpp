/*
 * Waits on a condition variable that nothing notifies, with a predicate that stays false, so only
 * time or `stop` ends it.
 */
#include "core/stoppable_sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace orva {

bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace orva
