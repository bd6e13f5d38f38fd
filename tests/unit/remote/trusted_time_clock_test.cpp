// The latest-value store's trusted clock: its last reading advanced by the steady clock, never
// earlier than the machine's clock, through machine clock steps, its log lines and its thread.
#include <gtest/gtest.h>

#include <atomic>

#include "core/stoppable_sleep.hpp"
#include "remote/trusted_time_clock.hpp"
#include "sim/log_capture.hpp"
#include "support/ntp_test_responder.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// At this size a double resolves about 0.24 microseconds, which is why the tests below compare
// with a tolerance of 1e-6.
double epoch(SystemClock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A machine whose two clocks the test moves by hand.
struct Machine {
    SystemClock::time_point system = SystemClock::time_point(std::chrono::seconds(1'700'000'000));
    SteadyClock::time_point steady = SteadyClock::time_point(std::chrono::seconds(5000));
    // Ordinary passing of time: both clocks move by the same amount, so nothing looks like a step.
    void pass(std::chrono::seconds d) {
        system += d;
        steady += d;
    }
    TrustedTimeClock::Options options() {
        TrustedTimeClock::Options o;
        // The functions read this object through its address, so it must stay in place for as long
        // as the clock uses them.
        o.systemNow = [this] { return system; };
        o.steadyNow = [this] { return steady; };
        return o;
    }
    // A reading `offset` ahead of the machine, taken now, from `servers` servers.
    TimeReading reading(std::chrono::milliseconds offset, std::size_t servers = 4) const {
        // Pairs the trusted time with the steady moment it was taken at, which is what lets it be
        // advanced later.
        return TimeReading{system + offset, steady, servers};
    }
};

// The clock's reader returns whatever `next` holds, so a test sets that and calls refresh(). The
// clock is declared last because it uses the members above it. Its thread is not started in these
// tests.
struct TrustedTimeClockTest : ::testing::Test {
    Machine machine;
    TimeReading next;
    std::atomic<int> reads{0};
    TrustedTimeClock clock{[this](std::stop_token) {
                               ++reads;
                               return next;
                           },
                           machine.options()};
};

TEST_F(TrustedTimeClockTest, BeforeItsFirstReadingItIsTheMachinesClock) {
    EXPECT_DOUBLE_EQ(clock.nowEpochSeconds(), epoch(machine.system));
    EXPECT_FALSE(clock.offsetSeconds().has_value());
}

TEST_F(TrustedTimeClockTest, AdvancesItsReadingByTheSteadyClock) {
    next = machine.reading(10s);
    clock.refresh();
    machine.pass(5s);
    // The machine's time already includes the five seconds, so only the offset of ten is added.
    EXPECT_NEAR(clock.nowEpochSeconds(), epoch(machine.system + 10s), 1e-6);
    EXPECT_NEAR(*clock.offsetSeconds(), 10.0, 1e-6);
}

TEST_F(TrustedTimeClockTest, MachineClockSteppedForwardIsFollowed) {
    next = machine.reading(0s);
    clock.refresh();
    machine.steady += 1s;
    // The reading advanced by one second is 100 seconds behind the stepped machine clock. The
    // later of the two is the answer.
    machine.system += 101s;
    clock.clockStepped();  // as the kernel tells the clock's thread
    EXPECT_NEAR(clock.nowEpochSeconds(), epoch(machine.system), 1e-6);
}

TEST_F(TrustedTimeClockTest, MachineClockSteppedBackIsNotFollowed) {
    next = machine.reading(0s);
    const auto before = machine.system;
    clock.refresh();
    machine.steady += 1s;
    // Now the advanced reading is the later one, so time goes on from it and does not jump back.
    machine.system -= 99s;
    clock.clockStepped();
    EXPECT_NEAR(clock.nowEpochSeconds(), epoch(before + 1s), 1e-6);
}

TEST_F(TrustedTimeClockTest, OffsetIsLoggedWhenItMovesByMoreThanASecond) {
    sim::LogCapture log;
    next = machine.reading(12345ms, 3);
    clock.refresh();
    // 12.8 is only 0.455 s away from the logged 12.345, so no line is written. 14.0 is 1.655 s
    // away from it and is logged, and so is the drop to 0.
    next = machine.reading(12800ms, 3);
    clock.refresh();
    next = machine.reading(14000ms, 2);
    clock.refresh();
    next = machine.reading(0ms, 0);
    clock.refresh();
    const auto lines = log.messages();
    std::vector<std::string> offsets;
    for (const auto& l : lines)
        if (l.find("Trusted time offset") != std::string::npos) offsets.push_back(l);
    EXPECT_EQ(offsets, (std::vector<std::string>{"Trusted time offset +12.345 s from 3 servers",
                                                 "Trusted time offset +14.000 s from 2 servers",
                                                 "Trusted time offset +0.000 s from 0 servers"}));
}

TEST(TrustedTimeClockThread, RefreshesAtStartAndEveryIntervalAndStopsAtOnce) {
    sim::LogCapture log;
    std::atomic<int> reads{0};
    TrustedTimeClock::Options o;
    o.refreshInterval = 30ms;
    TrustedTimeClock clock(
        [&](std::stop_token stop) {
            // The third reading blocks for ten seconds unless stopped. This makes sure that stop()
            // arrives in the middle of a reading and has to interrupt it.
            if (++reads == 3) {
                // A reading that would take long: stop() ends it.
                sleepUnlessStopped(10s, stop);
            }
            return TimeReading{SystemClock::now(), SteadyClock::now(), 0};
        },
        o);
    clock.start();
    ASSERT_TRUE([&] {
        // Polls for about a second at least before giving up, far longer than two intervals of 30
        // ms.
        for (int i = 0; i < 500 && reads.load() < 3; ++i) std::this_thread::sleep_for(2ms);
        return reads.load() >= 3;
    }());
    const auto start = SteadyClock::now();
    clock.stop();
    EXPECT_LT(SteadyClock::now() - start, 1s);
    // Still three, so no new reading began after the stop.
    EXPECT_EQ(reads.load(), 3);
    EXPECT_GT(clock.nowEpochSeconds(), 0.0);  // still answers
    EXPECT_FALSE(log.contains("cannot watch the machine's clock"));
}

TEST(TrustedTimeClockThread, ReadsTheTrustedTimeFromTimeServers) {
    test::NtpTestResponder a(test::NtpAnswer{.offsetSeconds = 30}), b(test::NtpAnswer{.offsetSeconds = 30.1});
    CurrentTimeSettings s;
    s.servers = {a.server(), b.server()};
    s.replyTimeout = 400ms;
    TrustedTimeClock clock{CurrentTime(s)};
    clock.refresh();
    // The tolerance admits either server's offset, 30 or 30.1, and leaves room for the time the
    // exchange takes.
    EXPECT_NEAR(clock.nowEpochSeconds() - epoch(SystemClock::now()), 30.1, 0.2);
}

}  // namespace
}  // namespace orva
