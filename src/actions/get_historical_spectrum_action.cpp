#include "actions/get_historical_spectrum_action.hpp"

#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "measurement/measurement.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getHistoricalSpectrumAction::getHistoricalSpectrumAction(DeviceListing devices,
                                                         std::shared_ptr<const MeasurementSource> store,
                                                         UpdateReadTime dsc)
    : StoreReadingAction("getSpectrumHistory", std::move(devices), std::move(store), std::move(dsc)) {}

void getHistoricalSpectrumAction::execute(Request& request, const ActionExtras&) {
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const bool vibrationsDB = isTruthy(paramOr(params, "vibrationsDB", false));
    const auto selected = selectDevices(devices_(), paramOr(params, "devices", json::array()));
    const auto period = historyWindow(params, request);
    if (!period) return;

    const SecondRenderer render = [&](const Measurement& second, HistorySeries& series) {
        if (second.context.type == MeasurementType::METEO) return false;
        const auto bands = second.spectrumBands();
        const auto unit = targetUnit(second.context, vibrationsDB);
        series.beginSecond(second.header);
        if (!bands) return true;
        const auto& levels = second.spectrumvalues->levels;
        for (std::size_t i = 0; i < bands->bands(); ++i) {
            series.addValue((*bands->labels)[i],
                            [&](JsonWriter& out) { return writeBandData(out, levels, *bands, i, unit); });
        }
        return true;
    };
    for (const auto& device : selected) {
        if (dsc_) dsc_(device.serial);
        // The weather station is answered too: none of its seconds has a spectrum, so its
        // object is {"results": []}.
        auto object = historyObject(*store_, device.serial, *period, render,
                                    "Error processing historical spectrum for device ");
        if (object) request.response()["Response"].push_back(std::move(*object));
    }
}

}  // namespace orva
