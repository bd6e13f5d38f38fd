#include "remote/trusted_time_clock.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>

#include "core/logger.hpp"

namespace orva {

namespace {

std::int64_t nanosecondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

TrustedTimeClock::TrustedTimeClock(CurrentTime time, Options options)
    : TrustedTimeClock([time = std::move(time)](std::stop_token stop) { return time.readCurrentTime(false, stop); },
                       std::move(options)) {}

TrustedTimeClock::TrustedTimeClock(Reader reader, Options options)
    : reader_(std::move(reader)), options_(std::move(options)) {}

TrustedTimeClock::~TrustedTimeClock() { stop(); }

std::int64_t TrustedTimeClock::systemNs() const {
    return nanosecondsOf(options_.systemNow ? options_.systemNow() : std::chrono::system_clock::now());
}

std::int64_t TrustedTimeClock::steadyNs() const {
    return nanosecondsOf(options_.steadyNow ? options_.steadyNow() : std::chrono::steady_clock::now());
}

double TrustedTimeClock::nowEpochSeconds() {
    const std::int64_t machine = systemNs();
    if (!hasReading_.load(std::memory_order_acquire)) return static_cast<double>(machine) * 1e-9;
    const std::int64_t trusted = steadyNs() + steadyToTrusted_.load(std::memory_order_relaxed);
    return static_cast<double>(std::max(trusted, machine)) * 1e-9;
}

void TrustedTimeClock::refresh(std::stop_token stop) {
    std::lock_guard lock(refreshMutex_);
    const TimeReading reading = reader_(stop);
    if (stop.stop_requested()) return;  // cut short: not a reading to trust
    steadyToTrusted_.store(nanosecondsOf(reading.time) - nanosecondsOf(reading.at), std::memory_order_relaxed);
    hasReading_.store(true, std::memory_order_release);
    const std::int64_t machine = systemNs();
    const double offset = static_cast<double>(steadyNs() + steadyToTrusted_.load() - machine) * 1e-9;
    {
        std::lock_guard offsetLock(offsetMutex_);
        offset_ = offset;
    }
    if (std::abs(offset - loggedOffset_) > 1.0) {
        loggedOffset_ = offset;
        char text[96];
        std::snprintf(text, sizeof text, "Trusted time offset %+.3f s from %zu servers", offset, reading.servers);
        logger().info(LogType::general, text);
    }
}

std::optional<double> TrustedTimeClock::offsetSeconds() const {
    std::lock_guard lock(offsetMutex_);
    return offset_;
}

void TrustedTimeClock::start() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
        std::mutex waitMutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            try {
                refresh(stop);
            } catch (const std::exception& e) {
                logger().error("Trusted time refresh failed:", e.what());
            }
            std::unique_lock waitLock(waitMutex);
            wake.wait_for(waitLock, stop, options_.refreshInterval, [] { return false; });
        }
    });
}

void TrustedTimeClock::stop() {
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace orva
