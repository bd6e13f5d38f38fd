/*
 * Runs jobs after a delay on a single worker thread. runAfter files each job under its due time
 * and arrival number; loop sleeps until the first entry is due, takes it out and runs it with the
 * lock released. mutex_ guards the jobs, the counter and the stopped flag, and wake_ tells the
 * loop to look again.
 */
#include "core/delayed_tasks.hpp"

#include <string>

namespace orva {

// thread_ is the last member declared, so the mutex, the map and the flag are already built when
// loop starts to use them.
DelayedTaskRunner::DelayedTaskRunner(LoggerClass& log)
    : log_(log), thread_([this](std::stop_token stop) { loop(stop); }) {}

DelayedTaskRunner::~DelayedTaskRunner() { stop(); }

void DelayedTaskRunner::runAfter(std::chrono::milliseconds delay, Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            log_.warning("A delayed task came after the stop and is dropped");
            return;
        }
        jobs_.emplace(std::make_pair(Clock::now() + delay, next_++), std::move(job));
    }
    wake_.notify_all();
}

void DelayedTaskRunner::stop() {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        // Only the first call does the work, so the destructor can call stop() again after an
        // explicit stop.
        if (stopped_) return;
        stopped_ = true;
        dropped = jobs_.size();
        jobs_.clear();
    }
    if (dropped > 0) log_.warning("Delayed tasks dropped at the stop: " + std::to_string(dropped));
    thread_.request_stop();
    wake_.notify_all();
    // A job may call stop() itself, and a thread cannot join itself; the join is then left to the
    // destructor of thread_.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t DelayedTaskRunner::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void DelayedTaskRunner::loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (jobs_.empty()) {
            wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
            continue;
        }
        const auto due = jobs_.begin()->first.first;
        if (Clock::now() < due) {
            // The wait ends early only for a job due sooner: while waiting for one due in 5 s, a
            // new one due in 1 s wakes the loop, which then waits for that one instead.
            wake_.wait_until(lock, stop, due,
                             [this, due] { return !jobs_.empty() && jobs_.begin()->first.first < due; });
            continue;
        }
        Job job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        // Released so that the job can call runAfter, pending or stop without deadlocking, and a
        // long job does not hold up other threads.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            log_.error("Delayed task failed:", e);
        } catch (...) {
            log_.error("Delayed task failed");
        }
        lock.lock();
    }
}

}  // namespace orva
