#pragma once
// Whose poll a measurement is, when it was taken, whether the meter was measuring and what kind
// of measurement it is. The identity is plain data copied from the device object, so that a
// measurement never refers to a Device and can be rebuilt from stored data alone.

#include <string>

#include "measurement/measurement_type.hpp"

namespace orva {

// The identity fields of a meter that measurements use.
struct DeviceIdentity {
    std::string serial;   // keys the latest value and the history of a meter
    std::string type;     // model type code as the meter reports it; keys its row in meter_models
    std::string subtype;  // subtype code as the meter reports it
    std::string name;     // display name shown as "type" in reply headers

    bool operator==(const DeviceIdentity&) const = default;
};

// Seconds since 1970-01-01 00:00 UTC, with fraction.
double currentEpochSeconds();

struct MeasurementContext {
    DeviceIdentity deviceInfo;
    bool Active = true;
    double time = currentEpochSeconds();
    MeasurementType type = MeasurementType::SOUND;

    bool operator==(const MeasurementContext&) const = default;
};

}  // namespace orva
