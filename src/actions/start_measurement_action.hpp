#pragma once
// "startMeasurement": the selected meters start measuring ("#1,S1;").

#include "actions/measurement_switch.hpp"

namespace orva {

class startMeasurementAction : public MeasurementSwitchAction {
public:
    explicit startMeasurementAction(DeviceListing devices, UpdateReadTime dsc = {});
};

}  // namespace orva
