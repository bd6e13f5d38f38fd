/*
 * Converts the system clock's time since the epoch to seconds, keeping the fraction.
 */
#include "measurement/last_value_container_clock.hpp"

#include <chrono>

namespace orva {

double SystemUtcClock::nowEpochSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orva
