// The turns of the transfers of one meter.
#include <gtest/gtest.h>

#include "autodownload/priority_controller.hpp"

namespace orva {
namespace {

// The cast to Event is unchecked and its result is dereferenced, so this takes only tickets that
// carry a token, which are LOW and MEDIUM here. A set event means the task may go on; a clear one
// means it waits or is paused.
bool isSet(const TransferGate::Ticket& t) { return std::static_pointer_cast<Event>(t.token)->is_set(); }

TEST(PriorityController, ALowTaskOnAnIdleControllerStartsAtOnce) {
    PriorityController c;
    const auto low = c.add_task(Priority::LOW);
    EXPECT_TRUE(isSet(low));
    EXPECT_EQ(c.currentPriority(), Priority::LOW);
    c.finish_task(low);
    EXPECT_FALSE(c.currentPriority());
    EXPECT_EQ(c.queued(Priority::LOW) + c.queued(Priority::MEDIUM), 0u);
}

TEST(PriorityController, MediumPausesLowAndThePausedLowResumesFirst) {
    PriorityController c;
    const auto low1 = c.add_task(Priority::LOW);
    const auto low2 = c.add_task(Priority::LOW);
    const auto medium = c.add_task(Priority::MEDIUM);
    EXPECT_TRUE(isSet(medium));
    EXPECT_FALSE(isSet(low1));
    EXPECT_FALSE(isSet(low2));
    const auto medium2 = c.add_task(Priority::MEDIUM);
    EXPECT_FALSE(isSet(medium2));  // MEDIUM never pauses MEDIUM
    c.finish_task(medium);
    // The next MEDIUM takes the turn ahead of the paused LOW, which has to wait until no MEDIUM is
    // left.
    EXPECT_TRUE(isSet(medium2));
    EXPECT_FALSE(isSet(low1));
    c.finish_task(medium2);
    EXPECT_TRUE(isSet(low1));  // the paused one, before the one that came after it
    EXPECT_FALSE(isSet(low2));
    c.finish_task(low1);
    EXPECT_TRUE(isSet(low2));
    c.finish_task(low2);
}

TEST(PriorityController, HighHoldsEveryOtherTaskUntilTheLastHighEnds) {
    PriorityController c;
    const auto medium = c.add_task(Priority::MEDIUM);
    const auto high1 = c.add_task(Priority::HIGH);
    // A HIGH ticket has no event to wait on, so isSet must not be called with it.
    EXPECT_FALSE(high1.token);
    EXPECT_FALSE(isSet(medium));
    // The paused MEDIUM is back in its queue and counts as queued, although it had been running.
    EXPECT_EQ(c.queued(Priority::MEDIUM), 1u);
    const auto high2 = c.add_task(Priority::HIGH);
    const auto low = c.add_task(Priority::LOW);
    EXPECT_FALSE(isSet(low));
    c.finish_task(high1);
    // high2 is still active, so the end of high1 hands the turn to nobody.
    EXPECT_FALSE(isSet(medium));
    // A task that ends while HIGH runs makes nobody current.
    c.finish_task(low);
    EXPECT_FALSE(c.currentPriority());
    c.finish_task(high2);
    EXPECT_TRUE(isSet(medium));
    c.finish_task(medium);
    EXPECT_EQ(c.highActive(), 0);
}

TEST(PriorityController, AWaitingTaskThatEndsLeavesTheCurrentOneAlone) {
    PriorityController c;
    const auto first = c.add_task(Priority::LOW);
    const auto waiting = c.add_task(Priority::LOW);
    c.finish_task(waiting);
    EXPECT_TRUE(isSet(first));
    // The running task is not counted: first holds the turn, waiting has left, and the queue is at
    // 0.
    EXPECT_EQ(c.queued(Priority::LOW), 0u);
    c.finish_task(first);
    EXPECT_FALSE(c.currentPriority());
}

TEST(PriorityController, AWaitEndsOnAStopRequest) {
    PriorityController c;
    const auto first = c.add_task(Priority::LOW);
    const auto second = c.add_task(Priority::LOW);
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the call, and second has no turn while first runs, so the wait
    // gives up and returns false.
    EXPECT_FALSE(c.waitTurn(second, stop.get_token()));
    // first has its turn already, and an empty stop token can never ask for a stop, so this
    // returns true.
    EXPECT_TRUE(c.waitTurn(first, {}));
    c.finish_task(second);
    c.finish_task(first);
}

}  // namespace
}  // namespace orva
