/*
 * Waits on a local condition variable that nobody notifies; the false predicate leaves just
 * timeout or stop.
 */
#include "autodownload/setting_values.hpp"

#include <condition_variable>
#include <mutex>

namespace orva {

void stoppableSleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace orva
