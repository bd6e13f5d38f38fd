#pragma once
// What "startMeasurement" and "stopMeasurement" share: the selected meters receive the start
// or the stop command, and the reply names every meter that was not found or did not take it.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class MeasurementSwitchAction : public Action {
public:
    void execute(Request& request, const ActionExtras& extras) override;

protected:
    MeasurementSwitchAction(std::string name, bool turnOn, DeviceListing devices, UpdateReadTime dsc);

private:
    const bool turnOn_;
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
