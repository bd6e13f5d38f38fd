/*
 * Reads the system clock for a measurement context's default time.
 */
#include "measurement/measurement_context.hpp"

#include <chrono>

namespace orva {

double currentEpochSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orva
