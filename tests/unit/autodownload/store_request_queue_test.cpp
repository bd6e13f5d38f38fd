// The meters' queues of fetches into the store, with a runner the test holds: order, one worker
// per meter, entries held while their meter is away, and a meter that comes back meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "autodownload/store_request_queue.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Outcome = StoreRequestQueue::Outcome;

// The runners in these tests look only at the file's name; the size of 10 and the other two fields
// are filler.
StoreRequestQueue::Entry entry(const std::string& name) { return {DeviceFile(name, 10), false, nullptr}; }

// Workers add to this while the test thread waits on it, so done is touched only under the mutex.
// Each test declares it before the queue, so it is destroyed after the queue whose runner refers
// to it.
struct Runs {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> done;  // serial + "/" + name, in the order run
    std::atomic<int> atOnce{0};
    std::atomic<int> mostAtOnce{0};

    void record(const std::string& serial, const std::string& name) {
        std::lock_guard lock(mutex);
        done.push_back(serial + "/" + name);
        changed.notify_all();
    }
    // n counts the entries of all meters together since the start. The result is false if they
    // have not been run within 10 seconds.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done.size() >= n; });
    }
    std::vector<std::string> of(const std::string& serial) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& d : done) {
            // The slash belongs to the prefix, so that serial "A" does not also pick up the
            // entries of a serial such as "AB".
            if (d.rfind(serial + "/", 0) == 0) out.push_back(d);
        }
        return out;
    }
};

// Polls for states that Runs does not announce, such as the end of a worker. The condition is
// asked once more after the deadline, so one that becomes true at the last moment still counts.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
}

TEST(StoreRequestQueue, EachMetersEntriesRunInOrderOnOneWorkerThatEndsWhenItsQueueIsEmpty) {
    Runs runs;
    std::map<std::string, int> running;
    std::mutex runningMutex;
    StoreRequestQueue queue([&](const std::string& serial, const StoreRequestQueue::Entry& e, std::stop_token) {
        {
            std::lock_guard lock(runningMutex);
            // The lock is given up during the sleep that follows, so a second worker of the same
            // meter would get in and raise the count to 2.
            EXPECT_EQ(++running[serial], 1) << "two workers of one meter";
        }
        std::this_thread::sleep_for(1ms);
        {
            std::lock_guard lock(runningMutex);
            --running[serial];
        }
        runs.record(serial, e.file.name());
        return Outcome::Done;
    });
    for (int i = 0; i < 20; ++i) {
        for (const char* serial : {"A", "B"}) ASSERT_TRUE(queue.push(serial, entry("F" + std::to_string(i))));
    }
    EXPECT_LE(queue.runningWorkers(), 2u);
    ASSERT_TRUE(runs.waitFor(40));
    for (const char* serial : {"A", "B"}) {
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i) expected.push_back(std::string(serial) + "/F" + std::to_string(i));
        EXPECT_EQ(runs.of(serial), expected);
    }
    // The last entry is recorded while its worker still runs, so the end of the workers has to be
    // polled for.
    EXPECT_TRUE(eventually([&] { return queue.runningWorkers() == 0; }));
    // A later entry gets a worker again.
    ASSERT_TRUE(queue.push("A", entry("LATE")));
    // 41 is the 40 entries from before and LATE, since the count never starts anew.
    ASSERT_TRUE(runs.waitFor(41));
}

TEST(StoreRequestQueue, AHeldEntryAndThoseBehindItWaitForResume) {
    Runs runs;
    std::atomic<bool> meterAway{true};
    StoreRequestQueue queue([&](const std::string& serial, const StoreRequestQueue::Entry& e, std::stop_token) {
        if (meterAway) return Outcome::Hold;
        runs.record(serial, e.file.name());
        return Outcome::Done;
    });
    for (const char* name : {"F1", "F2", "F3"}) ASSERT_TRUE(queue.push("A", entry(name)));
    ASSERT_TRUE(eventually([&] { return queue.runningWorkers() == 0; }));
    // The entry that was answered with Hold is still in the queue, so all three count as waiting.
    EXPECT_EQ(queue.waiting("A"), 3u);
    ASSERT_TRUE(queue.push("A", entry("F4")));  // a request for the away meter waits with them
    // Gives a worker that was wrongly started for F4 time to show up before the count is checked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queue.runningWorkers(), 0u);
    EXPECT_EQ(queue.waiting("A"), 4u);
    // The flag has to change before resume; otherwise the new worker could still be answered with
    // Hold and stop again.
    meterAway = false;
    queue.resume("A");
    ASSERT_TRUE(runs.waitFor(4));
    EXPECT_EQ(runs.of("A"), (std::vector<std::string>{"A/F1", "A/F2", "A/F3", "A/F4"}));
}

TEST(StoreRequestQueue, AMeterBackWhileItsEntryFailedForItsLossIsTriedAgainAtOnce) {
    Runs runs;
    // The runner needs the queue, which does not exist yet when the runner is written. The pointer
    // is set before the first push, so no worker sees it null.
    StoreRequestQueue* self = nullptr;
    std::atomic<int> attempts{0};
    StoreRequestQueue queue([&](const std::string& serial, const StoreRequestQueue::Entry& e, std::stop_token) {
        if (++attempts == 1) {
            // This resume comes while F1 is still in hand. If the queue forgot it, the Hold that
            // follows would leave F1 and F2 waiting for good, since nobody resumes again. The
            // runner is called three times: F1 held, F1 done, F2 done.
            self->resume(serial);  // the meter's new registration comes up during the failed copy
            return Outcome::Hold;
        }
        runs.record(serial, e.file.name());
        return Outcome::Done;
    });
    self = &queue;
    ASSERT_TRUE(queue.push("A", entry("F1")));
    ASSERT_TRUE(queue.push("A", entry("F2")));
    ASSERT_TRUE(runs.waitFor(2));
    EXPECT_EQ(runs.of("A"), (std::vector<std::string>{"A/F1", "A/F2"}));
}

TEST(StoreRequestQueue, StoppingEndsTheCopyInHandAndRefusesNewEntries) {
    std::atomic<bool> started{false};
    StoreRequestQueue queue([&](const std::string&, const StoreRequestQueue::Entry&, std::stop_token stop) {
        started = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return Outcome::Hold;
    });
    ASSERT_TRUE(queue.push("A", entry("F1")));
    ASSERT_TRUE(queue.push("A", entry("F2")));
    // The copy must be running before stop is called, so that the test covers a worker in the
    // middle of an entry.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    queue.stop();
    // Checked without polling: stop must not return before the worker has ended.
    EXPECT_EQ(queue.runningWorkers(), 0u);
    EXPECT_FALSE(queue.push("A", entry("F3")));
}

}  // namespace
}  // namespace orva
