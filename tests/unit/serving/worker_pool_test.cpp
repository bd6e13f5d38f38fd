// The pool grows while its threads are busy, up to its bound, and shrinks again when idle.
#include "serving/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace orva {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(WorkerPool, BlockedJobsGetThreadsOfTheirOwnUpToTheBound) {
    WorkerPool pool(WorkerPoolSize{2, 6, 60s});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pool.post([&, released] {
            ++running;
            released.wait();
        }));
    }
    // Six jobs run side by side, the other two wait for a free thread.
    ASSERT_TRUE(eventually([&] { return running == 6; }));
    EXPECT_EQ(pool.threads(), 6u);
    EXPECT_EQ(pool.queued(), 2u);

    // A job posted now runs as soon as one thread is free, not behind all of them.
    std::atomic<bool> quick{false};
    pool.post([&] { quick = true; });
    release.set_value();
    EXPECT_TRUE(eventually([&] { return quick.load() && running == 8; }));
}

TEST(WorkerPool, ExtraThreadsEndWhenIdleAndResidentOnesStay) {
    WorkerPool pool(WorkerPoolSize{1, 4, 50ms});
    std::latch started(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
        pool.post([&, released] {
            started.count_down();
            released.wait();
        });
    }
    started.wait();
    EXPECT_EQ(pool.threads(), 4u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1; }));
    // The pool still works after shrinking, and grows again.
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) pool.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 3; }));
}

TEST(WorkerPool, TheEndFinishesQueuedJobsAndRefusesNewOnes) {
    std::atomic<int> done{0};
    std::atomic<bool> refused{false};
    {
        WorkerPool pool(WorkerPoolSize{1, 1});
        for (int i = 0; i < 5; ++i) {
            pool.post([&] {
                std::this_thread::sleep_for(2ms);
                ++done;
            });
        }
        // A job that posts while the pool ends is told so instead of being lost silently.
        pool.post([&] {
            std::this_thread::sleep_for(20ms);
            refused = !pool.post([] {});
        });
    }
    EXPECT_EQ(done, 5);
    EXPECT_TRUE(refused);
}

TEST(WorkerPool, AThrowingJobLeavesTheWorkerRunning) {
    WorkerPool pool(1);
    pool.post([] { throw std::runtime_error("broken"); });
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace orva
