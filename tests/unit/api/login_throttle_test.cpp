#include "api/login_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orva {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A clock that the injected sleep moves on, so waits are recorded and take no time.
struct Time {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<ms> waits;

    LoginThrottle make(LoginThrottle::Options options = {}) {
        return LoginThrottle(
            options,
            [this] {
                std::lock_guard lock(mutex);
                return now;
            },
            [this](ms wait) {
                std::lock_guard lock(mutex);
                waits.push_back(wait);
                now += wait;
            });
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex);
        now += d;
    }
};

// After the free attempts each wrong password makes the next attempt wait longer, up to the cap;
// the answer is the check's own, so the right password still gets in, and then all is forgotten.
TEST(LoginThrottle, DelaysGrowAfterAFewWrongPasswordsAndTheRightOneStillWorks) {
    Time time;
    auto throttle = time.make();
    const std::string attacker = "10.0.0.66";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.attempt(attacker, [] { return false; }));
    EXPECT_TRUE(time.waits.empty());
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(throttle.attempt(attacker, [] { return false; }));
    EXPECT_EQ(time.waits, (std::vector<ms>{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms}));
    EXPECT_EQ(throttle.delayFor(attacker), 8000ms);
    EXPECT_EQ(throttle.delayFor("10.0.0.67"), 0ms) << "other addresses are not slowed";

    EXPECT_TRUE(throttle.attempt(attacker, [] { return true; }));
    EXPECT_EQ(time.waits.back(), 8000ms) << "the right password too waits its turn";
    EXPECT_EQ(throttle.delayFor(attacker), 0ms);
    EXPECT_EQ(throttle.addressCount(), 0u);
}

TEST(LoginThrottle, AnAddressQuietForLongStartsAfresh) {
    Time time;
    auto throttle = time.make();
    for (int i = 0; i < 6; ++i) throttle.attempt("10.0.0.5", [] { return false; });
    EXPECT_EQ(throttle.delayFor("10.0.0.5"), 1000ms);
    time.advance(16min);
    EXPECT_EQ(throttle.delayFor("10.0.0.5"), 0ms);
}

TEST(LoginThrottle, TheTableOfAddressesIsBounded) {
    Time time;
    LoginThrottle::Options options;
    options.maxAddresses = 8;
    auto throttle = time.make(options);
    for (int i = 0; i < 100; ++i) throttle.attempt("10.1.0." + std::to_string(i), [] { return false; });
    EXPECT_EQ(throttle.addressCount(), 8u);
}

// Parallel guesses gain nothing: while one attempt of an address waits, further ones are refused
// without a look at the password, and only a few attempts wait at all, so they never hold every
// worker.
TEST(LoginThrottle, OneWaitingAttemptPerAddressAndFewOverall) {
    std::mutex mutex;
    std::condition_variable cv;
    int sleeping = 0;
    bool release = false;
    LoginThrottle::Options options;
    options.maxWaiting = 2;
    LoginThrottle throttle(options, {}, [&](ms) {
        std::unique_lock lock(mutex);
        ++sleeping;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        for (int i = 0; i < 5; ++i) throttle.attempt(address, [] { return false; });
    }
    std::atomic<int> checked{0};
    std::vector<std::thread> waiting;
    for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
        waiting.emplace_back([&, address] { throttle.attempt(address, [&] { return ++checked, false; }); });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return sleeping == 2; }));
    }
    EXPECT_FALSE(throttle.attempt("10.0.0.1", [&] { return ++checked, true; })) << "one waits for this address";
    EXPECT_FALSE(throttle.attempt("10.0.0.3", [&] { return ++checked, true; })) << "two wait already";
    EXPECT_EQ(checked, 0);
    EXPECT_TRUE(throttle.attempt("10.0.0.4", [] { return true; })) << "an address without failures never waits";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace orva
