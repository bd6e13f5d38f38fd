#pragma once
// The threads that run actions, so io threads never block on a meter.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orva {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Stops taking work, finishes what is queued, joins.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false when the pool is stopping (the job is not run). A job that throws is
    // logged and the worker carries on.
    bool post(std::function<void()> job);
    std::size_t threads() const { return workers_.size(); }
    std::size_t queued() const;

private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace orva
