#pragma once
// Where a meter's polls and the weather station's reports go: measurements of the measurement
// model, filed in the latest-value store.

#include "device/device_environment.hpp"

namespace orva {

class LastValueContainer;
struct MeteoReport;

class MeasurementStoreSink : public MeasurementSink {
public:
    explicit MeasurementStoreSink(LastValueContainer& store) : store_(store) {}

    void placeholder(const DeviceInfo& info) override;
    void poll(const DeviceInfo& info, const PollAnswers& answers) override;
    void emptySecond(const std::string& serial) override;
    void deviceConnected(const std::string& serial) override;
    void disconnectedMarker(const DeviceInfo& info) override;

    // A weather report becomes a weather measurement (status "1", its values under profile 1);
    // a rejected line (no values) files nothing.
    void weatherReport(const MeteoReport& report);

protected:
    LastValueContainer& store() { return store_; }

private:
    LastValueContainer& store_;
};

}  // namespace orva
