#pragma once
// A sleep the downloader's threads cut short when they are stopped.

#include <chrono>
#include <stop_token>

namespace orva {

// Sleeps `d`, or less when `stop` is requested first.
void stoppableSleep(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace orva
