/*
 * Fixed threads serve one first-in, first-out queue. A mutex guards the queue and the stopping
 * flag, and a condition variable wakes the workers when either changes. Jobs run outside the lock,
 * so they can overlap and may post more.
 */
#include "api/worker_pool.hpp"

#include <exception>

#include "core/logger.hpp"

namespace orva {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // Should a later thread fail to start, the jthreads already made are asked to stop through
        // this token and joined.
        workers_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

bool WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void WorkerPool::run(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // Stopping alone does not end a worker: with 3 jobs still queued, all 3 are run first.
            wake_.wait(lock, stop, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to finish
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            logger().error("Error in worker job", e.what());
        } catch (...) {
            logger().error("Error in worker job");
        }
    }
}

}  // namespace orva
