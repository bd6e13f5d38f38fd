#pragma once
// Where a meter's polls go in the running service: measurements of the measurement model,
// filed in the latest-value store.

#include "device/device_environment.hpp"

namespace orva {

class LastValueContainer;

class MeasurementStoreSink : public MeasurementSink {
public:
    explicit MeasurementStoreSink(LastValueContainer& store) : store_(store) {}

    void placeholder(const DeviceInfo& info) override;
    void poll(const DeviceInfo& info, const PollAnswers& answers) override;
    void emptySecond(const std::string& serial) override;
    void deviceConnected(const std::string& serial) override;
    void disconnectedMarker(const DeviceInfo& info) override;

private:
    LastValueContainer& store_;
};

}  // namespace orva
