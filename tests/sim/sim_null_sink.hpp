#pragma once
// A sink that takes a meter's polls and keeps nothing, for runs that only need the meter link.

#include "device/device_environment.hpp"

namespace orva::sim {

class NullSink : public MeasurementSink {
public:
    void placeholder(const DeviceInfo&) override {}
    void poll(const DeviceInfo&, const PollAnswers&) override {}
    void emptySecond(const std::string&) override {}
    void deviceConnected(const std::string&) override {}
    void disconnectedMarker(const DeviceInfo&) override {}
};

}  // namespace orva::sim
