#pragma once
// When the requests of a channel run: the period read from a request's "Interval", and a
// schedule on the steady clock that never floods the loop after an overrun.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orva {

struct ChannelInterval {
    std::chrono::milliseconds period{1000};
    // Why the element's "Interval" could not be read; the period is then 1 s.
    std::optional<std::string> error;
};

// "Interval" in milliseconds: absent 1000; numbers lose their fraction; a text must hold a
// decimal integer; true and false count as 1 and 0; below 100 counts as 100.
ChannelInterval readChannelInterval(const Json& element);

// Tick n is due at start + n * period. A tick that ends after the next due time is followed by
// one catch-up tick at once, and then by the first due time after that moment: a long dispatch
// costs at most one extra tick instead of a burst of every missed one.
class ChannelSchedule {
public:
    using Clock = std::chrono::steady_clock;

    ChannelSchedule(Clock::time_point start, Clock::duration period);

    Clock::time_point first() const { return start_; }
    // The due time of the tick after one that ended at `now`.
    Clock::time_point next(Clock::time_point now);

private:
    Clock::time_point start_;
    Clock::duration period_;
    std::int64_t index_ = 0;  // the tick that ran last
};

}  // namespace orva
