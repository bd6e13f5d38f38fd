#pragma once
// How many bytes one chunk of a transfer from a meter may have: while a client request has used
// the meter in the last 300 s, 32768; otherwise 131072, so a meter in use stays responsive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orva {

// A fixed step, whatever the meter.
class DownloadStep {
public:
    explicit DownloadStep(std::int64_t stepSize = 32768) : stepSize(stepSize) {}
    virtual ~DownloadStep() = default;
    virtual std::int64_t getStepSize(const std::string& serial = {}) const;

    const std::int64_t stepSize;
};

class DownloadStepCalculator : public DownloadStep {
public:
    static constexpr std::int64_t kBusyStep = 32768;
    static constexpr std::int64_t kIdleStep = 131072;
    static constexpr std::chrono::seconds kBusyFor{300};

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit DownloadStepCalculator(std::int64_t defaultStep = 32768, WallClock clock = {});

    // A client request used the meter with this serial now.
    void updateReadTime(const std::string& serial);
    // 32768 up to and including 300 s after the meter's last client request (also when the clock
    // was set back behind it), otherwise 131072.
    std::int64_t getStepSize(const std::string& serial = {}) const override;

private:
    WallClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> lastReadTime_;
};

}  // namespace orva
