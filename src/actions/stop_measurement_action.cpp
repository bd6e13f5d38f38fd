/*
 * Binds MeasurementSwitchAction to the name "stopMeasurement" with its switch set to false.
 */
#include "actions/stop_measurement_action.hpp"

namespace orva {

stopMeasurementAction::stopMeasurementAction(DeviceListing devices, UpdateReadTime dsc)
    : MeasurementSwitchAction("stopMeasurement", false, std::move(devices), std::move(dsc)) {}

}  // namespace orva
