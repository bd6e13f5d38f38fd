/*
 * Runs the store requests of each meter in order on that meter's own worker thread, so meters do
 * not wait for each other. push adds an entry and starts a worker if none runs; drain takes
 * entries until the list is empty, a stop is asked for, or the runner answers Hold. A held meter
 * keeps its entries until resume. mutex_ guards the shared state and is released while the runner
 * works and while threads are joined.
 */
#include "autodownload/store_request_queue.hpp"

#include <exception>
#include <vector>

#include "core/logger.hpp"
#include "core/text.hpp"

namespace orva {

StoreRequestQueue::StoreRequestQueue(Runner run) : run_(std::move(run)) {}

StoreRequestQueue::~StoreRequestQueue() { stop(); }

// Call with mutex_ held, and join the returned thread after releasing it. Assigning over a
// joinable worker would join it under the lock. The result is empty when nothing was started or no
// earlier worker existed.
std::jthread StoreRequestQueue::startLocked(const std::string& serial, Meter& meter) {
    if (meter.running || meter.held || meter.entries.empty() || stopping_) return {};
    std::jthread finished = std::move(meter.worker);
    meter.running = true;
    meter.worker = std::jthread([this, serial](std::stop_token stop) { drain(serial, stop); });
    return finished;
}

bool StoreRequestQueue::push(const std::string& serial, Entry entry) {
    std::jthread finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        auto& meter = meters_[serial];
        meter.entries.push_back(std::move(entry));
        finished = startLocked(serial, meter);
    }
    // A worker that has ended only returns from its thread function: the join is short.
    if (finished.joinable()) finished.join();
    return true;
}

void StoreRequestQueue::resume(const std::string& serial) {
    std::jthread finished;
    {
        std::lock_guard lock(mutex_);
        const auto it = meters_.find(serial);
        if (it == meters_.end()) return;
        it->second.held = false;
        ++it->second.resumes;
        finished = startLocked(serial, it->second);
    }
    if (finished.joinable()) finished.join();
}

void StoreRequestQueue::drain(const std::string& serial, std::stop_token stop) {
    for (;;) {
        Entry entry;
        std::uint64_t resumes = 0;
        {
            std::lock_guard lock(mutex_);
            auto& meter = meters_[serial];
            if (meter.entries.empty() || stop.stop_requested()) {
                // Cleared under the same lock that saw the empty list: a later push finds no
                // running worker and starts one, so no entry is left behind.
                meter.running = false;
                return;
            }
            entry = std::move(meter.entries.front());
            meter.entries.pop_front();
            resumes = meter.resumes;
        }
        // Stays Done if the runner throws a std::exception, so a failed entry is logged and
        // dropped rather than tried again.
        Outcome outcome = Outcome::Done;
        try {
            outcome = run_(serial, entry, stop);
        } catch (const std::exception& e) {
            logger().error("Download into the store failed for device: " + serial + ", " + logText(entry.file.text()) +
                           " with error: " + e.what());
        }
        if (outcome == Outcome::Hold) {
            std::lock_guard lock(mutex_);
            auto& meter = meters_[serial];
            // Back to the front, so it is still first when the meter resumes.
            meter.entries.push_front(std::move(entry));
            // Example: `resumes` was 3 at the start and resume made it 4 during the run. Holding
            // now would wait for a resume that has already happened. On a stop, the top of the
            // loop ends the worker.
            if (meter.resumes != resumes || stop.stop_requested()) continue;  // back already: tried again
            meter.held = true;
            meter.running = false;
            return;
        }
    }
}

std::size_t StoreRequestQueue::waiting(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = meters_.find(serial);
    return it == meters_.end() ? 0 : it->second.entries.size();
}

std::size_t StoreRequestQueue::runningWorkers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [serial, meter] : meters_) n += meter.running ? 1 : 0;
    return n;
}

// Asks every worker to stop before joining the first, so they wind down together. stopping_ keeps
// push and resume from starting more. A second call, as from the destructor, finds no meters and
// does nothing.
void StoreRequestQueue::stop() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [serial, meter] : meters_) {
            meter.worker.request_stop();
            workers.push_back(std::move(meter.worker));
        }
    }
    // Joined without the lock, because drain needs mutex_ to finish.
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
    // The claims go with the entries; the requests stay recorded for the next start.
    std::lock_guard lock(mutex_);
    meters_.clear();
}

}  // namespace orva
