/*
 * Answers from the latest stored measurement of each selected device, in the order of the
 * selection. The name filter and the choice of averaged values are settled before the loop; inside
 * it each device is looked up and rendered on its own, so an exception becomes that device's
 * failed entry and the rest are still answered.
 */
#include "actions/get_results_action.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"

namespace orva {

using json = nlohmann::ordered_json;

GetResultsAction::GetResultsAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                                   UpdateReadTime dsc)
    : StoreReadingAction("getResults", std::move(devices), std::move(store), std::move(dsc)) {}

void GetResultsAction::execute(Request& request, const ActionExtras&) {
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const bool vibrationsDB = isTruthy(paramOr(params, "vibrationsDB", false));
    const ResultNameFilter filter(paramOr(params, "results"));
    const json average = paramOr(params, "average", false);
    // Equal to true: JSON true, or the number 1.
    const bool averaged = average == json(true) || (average.is_number() && average == json(1));
    const auto selected = selectDevices(devices_(), paramOr(params, "devices"));

    for (const auto& device : selected) {
        json entry;
        try {
            if (dsc_) dsc_(device.serial);
            auto measurement = store_->latest(device.serial);
            // The weather station has nothing to show before its first reading.
            if (!measurement && !device.isMeter) continue;
            // Only a meter can arrive here without a measurement; it is answered with a failed
            // entry instead of being left out.
            if (!measurement) {
                entry = failedEntry(device.serial, "No measurement available");
            } else {
                entry = liveResultsEntry(
                    *measurement, averaged, [&](std::string_view name) { return filter.wants(name); },
                    targetUnit(measurement->context, vibrationsDB));
            }
        } catch (const std::exception& error) {
            logger().warning("getResults failed for device", device.serial, error.what());
            entry = failedEntry(device.serial, failureText(error));
        }
        request.response()["Response"].push_back(std::move(entry));
    }
}

}  // namespace orva
