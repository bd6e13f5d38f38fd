#pragma once
// Work that must wait until a reply has gone out (settings changes, restarts): each job runs
// once after its delay, on one thread of the runner, in the order the jobs fall due.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/logger.hpp"

namespace orva {

class DelayedTasks {
public:
    using Job = std::function<void()>;
    virtual ~DelayedTasks() = default;
    // Runs `job` once `delay` has passed. Jobs due at the same time run in the order given.
    virtual void runAfter(std::chrono::milliseconds delay, Job job) = 0;
};

class DelayedTaskRunner : public DelayedTasks {
public:
    explicit DelayedTaskRunner(LoggerClass& log = logger());
    // Stops: see stop().
    ~DelayedTaskRunner() override;
    DelayedTaskRunner(const DelayedTaskRunner&) = delete;
    DelayedTaskRunner& operator=(const DelayedTaskRunner&) = delete;

    void runAfter(std::chrono::milliseconds delay, Job job) override;
    // Waits for a job that is running, drops the jobs not yet due (logged) and joins the
    // thread; later jobs are dropped at once. A job that throws is logged.
    void stop();
    std::size_t pending() const;

private:
    using Clock = std::chrono::steady_clock;
    void loop(std::stop_token stop);

    LoggerClass& log_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    // Keyed by due time, then by arrival, so equal times keep their order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Job> jobs_;
    std::uint64_t next_ = 0;
    bool stopped_ = false;
    std::jthread thread_;
};

}  // namespace orva
