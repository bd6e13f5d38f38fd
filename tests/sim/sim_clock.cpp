/*
 * Supplies two ways of passing time behind one interface. The real clock sleeps on the caller's
 * condition variable, while the virtual one ignores it, keeps the lock held and moves its own
 * counter to the deadline.
 */
#include "sim/sim_clock.hpp"

#include <atomic>

namespace orva::sim {

namespace {

class RealClock : public SimClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline) override {
        wake.wait_until(lock, deadline);
    }
};

class InstantClock : public SimClock {
public:
    time_point now() override { return time_point(std::chrono::nanoseconds(now_.load())); }
    void waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
        const auto target = deadline.time_since_epoch().count();
        auto seen = now_.load();
        // A failed exchange reloads `seen`, so time never runs backwards: with waits to 150 and
        // 120 racing from 100, the counter ends at 150 in either order.
        while (seen < target && !now_.compare_exchange_weak(seen, target)) {
        }
    }

private:
    // Starts at a day, so that "now minus a delay" never lies before the clock's start.
    std::atomic<long long> now_{std::chrono::nanoseconds(std::chrono::hours(24)).count()};
};

}  // namespace

std::shared_ptr<SimClock> SimClock::real() {
    static const auto clock = std::make_shared<RealClock>();
    return clock;
}

std::shared_ptr<SimClock> SimClock::instant() { return std::make_shared<InstantClock>(); }

}  // namespace orva::sim
