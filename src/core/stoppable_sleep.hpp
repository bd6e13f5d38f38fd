#pragma once
// The one wait of the service's loops and timers that a stop request cuts short, so that no
// thread holds up the shutdown for the rest of its pause.

#include <chrono>
#include <stop_token>

namespace orva {

// Sleeps `duration`, or less when `stop` is requested first; false when it was.
bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace orva
