/*
 * Renders the spectrum of the latest stored measurement of each selected meter, in selection
 * order. A meter ends in one of three ways: with a spectrum entry, with a failed entry when
 * nothing is stored or an exception is caught, or with no entry when its latest measurement is of
 * the METEO type.
 */
#include "actions/get_spectrum_action.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getSpectrumAction::getSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                                     UpdateReadTime dsc)
    : StoreReadingAction("getSpectrumResults", std::move(devices), std::move(store), std::move(dsc)) {}

void getSpectrumAction::execute(Request& request, const ActionExtras&) {
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const bool vibrationsDB = isTruthy(paramOr(params, "vibrationsDB", false));
    const auto selected = selectDevices(devices_(), paramOr(params, "devices", json::array()));

    for (const auto& device : selected) {
        // Stands before the type check and outside the try: it runs for the weather station as
        // well, and an exception from it ends the whole request instead of becoming a failed
        // entry.
        if (dsc_) dsc_(device.serial);
        // The weather station has no spectrum.
        if (!device.isMeter) continue;
        json entry;
        try {
            auto measurement = store_->latest(device.serial);
            if (!measurement) {
                entry = failedEntry(device.serial, "No measurement available");
            } else if (measurement->context.type == MeasurementType::METEO) {
                // Leaves this turn of the loop before the push below, so no null entry is sent.
                continue;
            } else {
                entry = liveSpectrumEntry(*measurement, targetUnit(measurement->context, vibrationsDB));
            }
        } catch (const std::exception& error) {
            logger().warning("getSpectrumResults failed for device", device.serial, error.what());
            entry = failedEntry(device.serial, failureText(error));
        }
        request.response()["Response"].push_back(std::move(entry));
    }
}

}  // namespace orva
