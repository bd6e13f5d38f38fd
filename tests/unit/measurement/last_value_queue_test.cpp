/*
 * Checks a bounded queue that makes room by dropping its oldest item, and the handshake that tells
 * when work is finished. The consumer calls take, uses the item, then calls done; waitIdle rests
 * on those done calls. One test drives it from a single thread, the others bring in jthreads and
 * stop tokens.
 */
#include "measurement/last_value_container_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orva {
namespace {

using namespace std::chrono_literals;

TEST(LastValueQueue, AFullQueueDropsTheOldestAndKeepsTheOrder) {
    std::vector<std::pair<int, std::size_t>> dropped;
    LastValueQueue<int> queue(3, [&](const int& item, std::size_t total) { dropped.emplace_back(item, total); });
    EXPECT_TRUE(queue.put(1));
    EXPECT_TRUE(queue.put(2));
    EXPECT_TRUE(queue.put(3));
    // With capacity 3, putting 4 pushes out 1 and putting 5 pushes out 2. The false result reports
    // the drop; the new item is stored all the same.
    EXPECT_FALSE(queue.put(4));
    EXPECT_FALSE(queue.put(5));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.droppedCount(), 2u);
    EXPECT_EQ(dropped, (std::vector<std::pair<int, std::size_t>>{{1, 1}, {2, 2}}));
    std::vector<int> taken;
    // A zero wait makes take a poll, so the loop ends at the first empty result.
    while (auto item = queue.take(std::stop_token{}, 0ms)) {
        taken.push_back(*item);
        queue.done();
    }
    EXPECT_EQ(taken, (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(queue.waitIdle(0ms));
}

TEST(LastValueQueue, ManyProducersOneConsumerLoseNothingBelowCapacity) {
    LastValueQueue<int> queue(100000);
    std::vector<int> taken;
    std::jthread consumer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto item = queue.take(stop, 50ms)) {
                // Must come before done: once waitIdle returns, the item has to be in the vector
                // already.
                taken.push_back(*item);
                queue.done();
            }
        }
    });
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&queue, p] {
                for (int i = 0; i < 1000; ++i) queue.put(p * 1000 + i);
            });
    }
    // Leaving the inner scope joined the four producers, so all 4000 puts precede this wait.
    ASSERT_TRUE(queue.waitIdle(5s));
    consumer.request_stop();
    consumer.join();
    ASSERT_EQ(taken.size(), 4000u);
    // Each producer's items arrive in the order it put them.
    std::vector<int> last(4, -1);
    for (int item : taken) {
        // Item 2017 splits into producer 2 and counter 17.
        EXPECT_GT(item % 1000, last[item / 1000]);
        last[item / 1000] = item % 1000;
    }
}

TEST(LastValueQueue, TakeGivesUpOnTimeOutOrStop) {
    LastValueQueue<int> queue;
    EXPECT_FALSE(queue.take(std::stop_token{}, 10ms).has_value());
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_FALSE(queue.take(stop.get_token(), 10s).has_value());
}

}  // namespace
}  // namespace orva
