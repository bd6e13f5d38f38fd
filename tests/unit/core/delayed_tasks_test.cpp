// The runner of delayed jobs: firing order, one thread, a clean stop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/delayed_tasks.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Jobs record from the runner's thread while the test thread polls, so both vectors are touched
// under mutex_. dir_ is declared before log_ because the logger's folder is built from it. Each
// test keeps its runner as a local, so the runner is gone before the members its jobs use.
class DelayedTasksTest : public ::testing::Test {
protected:
    DelayedTasksTest() : log_(dir_ / "logs") {}

    void record(int n) {
        std::lock_guard lock(mutex_);
        order_.push_back(n);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<int> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    // Polls 500 times at 5 ms, about 2.5 s at most, and returns false if the jobs have not arrived
    // by then.
    bool waitForCount(std::size_t n) {
        for (int i = 0; i < 500 && order().size() < n; ++i) std::this_thread::sleep_for(5ms);
        return order().size() >= n;
    }

    test::TempDir dir_;
    LoggerClass log_;
    std::mutex mutex_;
    std::vector<int> order_;
    std::vector<std::thread::id> threads_;
};

TEST_F(DelayedTasksTest, JobsRunInTheOrderTheyFallDueOnOneThread) {
    DelayedTaskRunner runner(log_);
    // The jobs are handed over as 120, 40 and 80 ms, so running them in the order given would
    // yield 3, 1, 2.
    runner.runAfter(120ms, [this] { record(3); });
    runner.runAfter(40ms, [this] { record(1); });
    runner.runAfter(80ms, [this] { record(2); });
    // Equal due times keep the order given.
    runner.runAfter(150ms, [this] { record(4); });
    runner.runAfter(150ms, [this] { record(5); });
    ASSERT_TRUE(waitForCount(5));
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3, 4, 5}));
    // Taken only after the last order() call, because order() locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    for (const auto& id : threads_) {
        EXPECT_EQ(id, threads_.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(DelayedTasksTest, NothingRunsBeforeItsTimeAndAThrowingJobIsLogged) {
    DelayedTaskRunner runner(log_);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point> ran{};
    // Falls due 50 ms before the recording job on the same thread, so a recorded 1 shows that the
    // runner outlived the exception.
    runner.runAfter(100ms, [] { throw std::runtime_error("broken job"); });
    runner.runAfter(150ms, [&] {
        ran = std::chrono::steady_clock::now();
        record(1);
    });
    ASSERT_TRUE(waitForCount(1));
    EXPECT_GE(ran.load() - start, 150ms);
    EXPECT_NE(test::readAll(dir_ / "logs/debug.log").find("Delayed task failed: broken job"), std::string::npos);
}

TEST_F(DelayedTasksTest, StopWaitsForTheRunningJobAndDropsTheRest) {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    {
        DelayedTaskRunner runner(log_);
        runner.runAfter(0ms, [&] {
            inside = true;
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        runner.runAfter(10s, [this] { record(99); });
        while (!inside) std::this_thread::sleep_for(1ms);
        // The first job is inside its 100 ms sleep here, so finished can be true right afterwards
        // only if stop() waited. The 10 s job is the one counted as dropped; job 98 comes later
        // and gets its own log line.
        runner.stop();
        EXPECT_TRUE(finished);
        EXPECT_EQ(runner.pending(), 0u);
        runner.runAfter(0ms, [this] { record(98); });
    }
    EXPECT_TRUE(order().empty());
    const auto log = test::readAll(dir_ / "logs/debug.log");
    EXPECT_NE(log.find("Delayed tasks dropped at the stop: 1"), std::string::npos);
    EXPECT_NE(log.find("A delayed task came after the stop and is dropped"), std::string::npos);
}

}  // namespace
}  // namespace orva
