#pragma once
// The time a simulated meter lives in. A read of the meter's IN endpoint waits for the reply or
// for the caller's time-out on this clock, and a late answer becomes readable on it.
//
// - `SimClock::real()`: the steady clock; a silent meter really takes the link's time-outs
//   (the service `orvalink-sim` and the few tests that measure real waits use it).
// - `SimClock::instant()`: virtual time that jumps to the end of every wait, so unit tests run a
//   silent or slow meter in no time and still see the order of events a real meter gives.
// Test code: never installed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orva::sim {

class SimClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SimClock() = default;
    virtual time_point now() = 0;
    // Waits on `wake` (its mutex held through `lock`) until `deadline` or a notification;
    // spurious returns are allowed, callers test their condition again.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point deadline) = 0;

    static std::shared_ptr<SimClock> real();
    // A clock of its own for each call: meters that share nothing never share time either.
    static std::shared_ptr<SimClock> instant();
};

// Which time the simulated USB backend gives its meters.
enum class SimTime { instant, real };

inline std::shared_ptr<SimClock> clockFor(SimTime time) {
    return time == SimTime::real ? SimClock::real() : SimClock::instant();
}

}  // namespace orva::sim
