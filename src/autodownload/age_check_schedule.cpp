/*
 * Runs a check for each known serial at its due time, one after another on a single thread. add()
 * enters a serial as due at once and starts the thread if there is none; run() collects what is
 * due, moves those times on and calls the checks without the lock, or else sleeps until the next
 * due time. mutex_ guards the map, the flags and the thread object.
 */
#include "autodownload/age_check_schedule.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/logger.hpp"

namespace orva {

AgeCheckSchedule::AgeCheckSchedule(Check check, std::chrono::milliseconds period)
    : check_(std::move(check)), period_(period) {}

AgeCheckSchedule::~AgeCheckSchedule() { stop(); }

bool AgeCheckSchedule::add(const std::string& serial) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock that stop() takes to set it, so no thread can start after stop()
        // has collected the old one.
        if (stopping_) return false;
        if (!due_.emplace(serial, Clock::now()).second) return true;
        // The flag keeps the news when run() is busy with checks and not waiting, where a
        // notification alone would be lost.
        added_ = true;
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_all();
    return true;
}

std::size_t AgeCheckSchedule::serials() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

bool AgeCheckSchedule::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void AgeCheckSchedule::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        std::vector<std::string> due;
        auto next = Clock::time_point::max();
        for (const auto& [serial, at] : due_) {
            if (at <= now) {
                due.push_back(serial);
            } else {
                next = std::min(next, at);
            }
        }
        if (due.empty()) {
            // Woken early by a new serial or a stop request.
            added_ = false;
            if (next == Clock::time_point::max()) {
                wake_.wait(lock, stop, [&] { return added_; });
            } else {
                wake_.wait_until(lock, stop, next, [&] { return added_; });
            }
            continue;
        }
        // Counted from the start of the pass: with a period of 24 h, a pass begun at 10:00 that
        // takes an hour is due at 10:00 again. A check that fails also waits a full period.
        for (const auto& serial : due) due_[serial] = now + period_;
        // Checks may take long, and add() and serials() must not wait for them.
        lock.unlock();
        for (const auto& serial : due) {
            if (stop.stop_requested()) break;
            try {
                check_(serial);
            } catch (const std::exception& e) {
                logger().error("Periodic old file check failed for device: " + serial + " with error: " + e.what());
            }
        }
        lock.lock();
    }
}

void AgeCheckSchedule::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Taken out so that the join happens without the mutex, which run() needs to finish; a
        // second stop() finds an empty thread.
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

}  // namespace orva
