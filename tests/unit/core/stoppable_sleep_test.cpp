#include <gtest/gtest.h>

#include <thread>

#include "core/stoppable_sleep.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// A pause of an hour must not hold up a stop: the thread that waits on it could not be joined.
TEST(SleepUnlessStopped, AStopEndsTheSleepAndIsReported) {
    EXPECT_TRUE(sleepUnlessStopped(1ms, {}));
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(sleepUnlessStopped(1h, before.get_token()));
    std::stop_source during;
    std::jthread stopper([&] { during.request_stop(); });
    EXPECT_FALSE(sleepUnlessStopped(1h, during.get_token()));
}

}  // namespace
}  // namespace orva
