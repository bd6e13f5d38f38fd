#pragma once
// Background jobs that must not outlive their owner: each job runs on a thread of its own with a
// stop token; a finished thread is joined by the next job to end or to start (an ended thread
// keeps its stack until it is joined), and the destructor asks every job to stop and joins them
// all.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orva {

class TaskThreads {
public:
    TaskThreads() = default;
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs `job` on a new thread. An exception that leaves the job is logged. False once stopping.
    bool start(std::function<void(std::stop_token)> job);
    // Asks every running job to stop and joins them; later starts are refused.
    void stopAll();
    // Jobs still running.
    std::size_t running() const;

private:
    struct Task {
        std::jthread thread;
        bool done = false;
    };
    void reapLocked(std::list<std::shared_ptr<Task>>& finished);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Task>> tasks_;
    bool stopping_ = false;
};

}  // namespace orva
