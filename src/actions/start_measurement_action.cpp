/*
 * Binds MeasurementSwitchAction to the name "startMeasurement" with its switch set to true.
 */
#include "actions/start_measurement_action.hpp"

namespace orva {

startMeasurementAction::startMeasurementAction(DeviceListing devices, UpdateReadTime dsc)
    : MeasurementSwitchAction("startMeasurement", true, std::move(devices), std::move(dsc)) {}

}  // namespace orva
