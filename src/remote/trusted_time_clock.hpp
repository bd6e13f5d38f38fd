#pragma once
// The latest-value store's clock from the trusted current time. A thread reads the current time
// at start and every ten minutes; the clock then answers at once: the last reading advanced by
// the steady clock, never earlier than the machine's clock now. Between steps of the machine's
// clock the two run alike, so an answer reads the machine's clock alone and adds the reading's
// lead; the thread takes a new lead whenever the machine's clock is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "measurement/last_value_container_clock.hpp"
#include "remote/current_time.hpp"

namespace orva {

class TrustedTimeClock final : public TrustedClock {
public:
    using Reader = std::function<TimeReading(std::stop_token)>;

    struct Options {
        std::chrono::milliseconds refreshInterval{600000};
        std::function<std::chrono::system_clock::time_point()> systemNow;  // none: the machine's clock
        std::function<std::chrono::steady_clock::time_point()> steadyNow;  // none: the steady clock
    };

    // Reads with getCurrentTime's rules, the meters' clocks left out.
    explicit TrustedTimeClock(CurrentTime time, Options options);
    explicit TrustedTimeClock(CurrentTime time) : TrustedTimeClock(std::move(time), Options{}) {}
    TrustedTimeClock(Reader reader, Options options);
    ~TrustedTimeClock() override;
    TrustedTimeClock(const TrustedTimeClock&) = delete;
    TrustedTimeClock& operator=(const TrustedTimeClock&) = delete;

    // Starts the thread (once): readings, and a new lead after each step of the machine's clock.
    void start();
    // Stops and joins it; a reading under way ends at once. The clock keeps answering.
    void stop();

    double nowEpochSeconds() override;

    // One reading now, on the caller's thread.
    void refresh(std::stop_token stop = {});
    // The machine's clock was set: the lead is taken anew from the last reading.
    void clockStepped();
    // The trusted time minus the machine's clock, as of the last reading or step.
    std::optional<double> offsetSeconds() const;

private:
    std::int64_t systemNs() const;
    std::int64_t steadyNs() const;
    void takeLead();  // stateMutex_ held
    void run(std::stop_token stop);

    Reader reader_;
    Options options_;
    std::mutex refreshMutex_;  // one reading at a time
    mutable std::mutex stateMutex_;
    std::optional<std::int64_t> steadyToTrusted_;  // trusted ns since the epoch minus steady ns
    double loggedOffset_ = 0.0;
    // How far the trusted time runs ahead of the machine's clock, never below 0.
    std::atomic<std::int64_t> leadNs_{0};
    std::optional<double> offset_;

    std::mutex threadMutex_;
    std::jthread thread_;
};

}  // namespace orva
