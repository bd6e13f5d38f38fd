#pragma once
// The threads that run actions, so io threads never block on a meter. The pool grows up to its
// bound when every thread is busy, so work that needs no meter, or another meter, never waits
// behind a slow one; threads idle for a while beyond the resident ones end again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orva {

struct WorkerPoolSize {
    std::size_t resident = 1;                    // threads kept while idle
    std::size_t bound = 1;                       // at most this many at once; more work waits in the queue
    std::chrono::milliseconds idleLimit{30000};  // an extra thread idle this long ends
};

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    explicit WorkerPool(WorkerPoolSize size);
    // Stops taking work, finishes what is queued, joins.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`, starting a thread for it when none is free and the bound allows; false when
    // the pool is stopping (the job is not run). A job that throws is logged and the worker
    // carries on.
    bool post(std::function<void()> job);
    std::size_t threads() const;
    std::size_t queued() const;

private:
    using Workers = std::list<std::jthread>;

    void startWorker();  // with mutex_ held
    void run(Workers::iterator self);
    void joinEnded();

    const WorkerPoolSize size_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t idle_ = 0;
    Workers workers_;
    std::vector<std::jthread> ended_;  // threads that left on their own, joined by the next to leave or post
};

}  // namespace orva
