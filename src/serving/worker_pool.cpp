/*
 * Runs queued jobs on threads whose number grows with demand and shrinks when they idle. post()
 * queues a job and may start a worker; run() takes jobs in order of arrival and executes them
 * without the lock. mutex_ guards the queue, the idle count and both thread lists. A worker
 * leaving on its own puts its handle in ended_, because a thread cannot join itself.
 */
#include "serving/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include "core/logger.hpp"

namespace orva {

WorkerPool::WorkerPool(std::size_t threads) : WorkerPool(WorkerPoolSize{threads, threads}) {}

// Zeros become 1, and a resident of 4 with a bound of 2 gives 4 and 4.
WorkerPool::WorkerPool(WorkerPoolSize size)
    : size_{std::max<std::size_t>(size.resident, 1), std::max({size.bound, size.resident, std::size_t{1}}),
            size.idleLimit} {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size_.resident; ++i) startWorker();
}

WorkerPool::~WorkerPool() {
    Workers workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Taken out under the lock but joined without it, as the workers need the mutex to finish
        // the queue.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    joinEnded();
}

// The list node comes first so that the thread can be given its own iterator, which stays valid
// while others come and go. The caller's lock holds run() back until the handle is stored there.
void WorkerPool::startWorker() {
    workers_.emplace_front();
    const auto self = workers_.begin();
    *self = std::jthread([this, self] { run(self); });
}

bool WorkerPool::post(std::function<void()> job) {
    joinEnded();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
        // An idle worker may be spoken for by a job already queued: with two idle and two jobs
        // waiting, a third job starts a thread.
        if (jobs_.size() > idle_ && workers_.size() < size_.bound) {
            try {
                startWorker();
            } catch (const std::system_error& e) {
                // Out of threads: the job waits for a busy one.
                workers_.pop_front();
                logger().warning("No thread for more work:", e.what());
            }
        }
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void WorkerPool::joinEnded() {
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (auto& thread : ended) thread.join();
}

void WorkerPool::run(Workers::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        // False only when the limit passed with no job and no stop.
        const bool woken = wake_.wait_for(lock, size_.idleLimit, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            if (stopping_) return;  // the destructor joins us
            if (!woken && workers_.size() > size_.resident) {
                // The threads that ended before this one are joined now, so their stacks go at
                // once and not only when work comes again.
                std::vector<std::jthread> before;
                before.swap(ended_);
                ended_.push_back(std::move(*self));
                workers_.erase(self);
                lock.unlock();
                for (auto& thread : before) thread.join();
                return;
            }
            // A resident worker whose wait timed out simply waits again.
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger().error("Error in worker job", e.what());
        } catch (...) {
            logger().error("Error in worker job");
        }
        job = nullptr;  // what the job holds goes before the pool may end
        lock.lock();
    }
}

}  // namespace orva
