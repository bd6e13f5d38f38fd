#pragma once
// The service's store sink with a count of the polls that came, for tests that run a Device
// into a LastValueContainer in a temp folder.

#include <atomic>

#include "measurement/last_value_container.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_store_sink.hpp"

namespace orva::sim {

class StoreSink : public MeasurementStoreSink {
public:
    using MeasurementStoreSink::MeasurementStoreSink;

    void poll(const DeviceInfo& info, const PollAnswers& answers) override {
        MeasurementStoreSink::poll(info, answers);
        ++polls_;
    }

    int polls() const { return polls_.load(); }

private:
    std::atomic<int> polls_{0};
};

}  // namespace orva::sim
