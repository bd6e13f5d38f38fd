#pragma once
// How the restart program ends a service that was asked to exit and did not: a signal to that
// very process, never to a later one that took its pid.

#include "restart/process_table.hpp"

namespace orva {

class ProcessSignals {
public:
    virtual ~ProcessSignals() = default;
    // Sends `signal` to the process of `image`; false when it no longer runs or cannot be sent to.
    virtual bool send(const ProcessImage& image, int signal) = 0;
};

// Through a pid file descriptor, opened and then held against the process's start time, so a pid
// taken over in between is never signalled.
class PidfdProcessSignals : public ProcessSignals {
public:
    explicit PidfdProcessSignals(const ProcessTable& processes) : processes_(processes) {}
    bool send(const ProcessImage& image, int signal) override;

private:
    const ProcessTable& processes_;
};

}  // namespace orva
