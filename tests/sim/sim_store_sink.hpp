#pragma once
// A MeasurementSink that turns a meter's polls into measurements of the measurement model and
// files them in a LastValueContainer, the way the service wires a Device to the store.
// Tests use it with a store in a temp folder; `polls()` and `parseFailures()` count what came.

#include <atomic>
#include <memory>

#include "device/device_environment.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/measurement.hpp"

namespace orva::sim {

class StoreSink : public MeasurementSink {
public:
    explicit StoreSink(LastValueContainer& store) : store_(store) {}

    static DeviceIdentity identity(const DeviceInfo& info) { return {info.serial, info.type, info.subtype, info.name}; }
    static MeasurementAnswers answersOf(const DeviceInfo& info, const PollAnswers& a);

    void placeholder(const DeviceInfo& info) override;
    void poll(const DeviceInfo& info, const PollAnswers& answers) override;
    void emptySecond(const std::string& serial) override { store_.putBuffer(nullptr, serial); }
    void deviceConnected(const std::string& serial) override { store_.deviceConnected(serial); }
    void disconnectedMarker(const DeviceInfo& info) override;

    int polls() const { return polls_.load(); }

private:
    LastValueContainer& store_;
    std::atomic<int> polls_{0};
};

}  // namespace orva::sim
