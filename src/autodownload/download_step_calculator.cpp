/*
 * Picks the chunk size from the time of a meter's last client request, which updateReadTime
 * records and getStepSize compares with the clock under the same mutex.
 */
#include "autodownload/download_step_calculator.hpp"

namespace orva {

std::int64_t DownloadStep::getStepSize(const std::string&) const { return stepSize; }

DownloadStepCalculator::DownloadStepCalculator(std::int64_t defaultStep, WallClock clock)
    : DownloadStep(defaultStep), clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    lastReadTime_[serial] = now;
}

std::int64_t DownloadStepCalculator::getStepSize(const std::string& serial) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto it = lastReadTime_.find(serial);
    // A meter no client has used yet counts as idle.
    if (it == lastReadTime_.end()) return kIdleStep;
    return now - it->second > kBusyFor ? kIdleStep : kBusyStep;
}

}  // namespace orva
