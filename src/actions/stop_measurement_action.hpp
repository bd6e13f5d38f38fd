#pragma once
// "stopMeasurement": the selected meters stop measuring ("#1,S0;").

#include "actions/measurement_switch.hpp"

namespace orva {

class stopMeasurementAction : public MeasurementSwitchAction {
public:
    explicit stopMeasurementAction(DeviceListing devices, UpdateReadTime dsc = {});
};

}  // namespace orva
