#pragma once
// The daily age checks of every serial the store has seen, on one thread: a meter that is away
// keeps its age deletions, and a meter plugged in and out many times costs no thread of its own.
// A serial's first check runs as soon as it is added, then once every period.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orva {

class AgeCheckSchedule {
public:
    // One serial's check; what it throws is logged and the schedule goes on.
    using Check = std::function<void(const std::string& serial)>;

    AgeCheckSchedule(Check check, std::chrono::milliseconds period);
    ~AgeCheckSchedule();
    AgeCheckSchedule(const AgeCheckSchedule&) = delete;
    AgeCheckSchedule& operator=(const AgeCheckSchedule&) = delete;

    // A serial added again keeps its place in the schedule. False once stopping.
    bool add(const std::string& serial);
    std::size_t serials() const;
    // Whether the schedule's thread runs (it starts with the first serial).
    bool running() const;
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    void run(std::stop_token stop);

    Check check_;
    std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::string, Clock::time_point> due_;
    std::jthread thread_;
    bool added_ = false;
    bool stopping_ = false;
};

}  // namespace orva
