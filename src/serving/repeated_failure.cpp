/*
 * Decides which failures of a spell deserve a log line and counts the others until failed() or
 * worked() hands the count out.
 */
#include "serving/repeated_failure.hpp"

#include <utility>

namespace orva {

RepeatedFailure::RepeatedFailure(std::chrono::milliseconds every, Clock clock)
    : every_(every), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<std::size_t> RepeatedFailure::failed() {
    const auto now = clock_();
    if (!failing_) {
        failing_ = true;
        unwritten_ = 0;
        lastLine_ = now;
        return 0;
    }
    ++unwritten_;
    // With every_ at a minute, failures at 0, 20 and 70 seconds give 0, none and 2.
    if (now - lastLine_ < every_) return std::nullopt;
    lastLine_ = now;
    return std::exchange(unwritten_, 0);
}

std::optional<std::size_t> RepeatedFailure::worked() {
    if (!failing_) return std::nullopt;
    failing_ = false;
    return std::exchange(unwritten_, 0);
}

}  // namespace orva
