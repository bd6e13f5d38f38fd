#pragma once
// Injectable time for the meter layer, so waits run in virtual time in tests.

#include <chrono>
#include <functional>
#include <thread>

namespace orva {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

inline SleepFn realSleep() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace orva
