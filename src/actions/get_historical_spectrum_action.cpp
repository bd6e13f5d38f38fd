/*
 * Builds one table of spectrum columns per selected device from stored seconds. Devices and period
 * are settled up front, but the store is read only in the callback handed to the reader, one
 * serial at a time and possibly on a feeder after execute has ended. The callback therefore
 * captures copies and no reference to the action. Each table also gets the level room and pass
 * size of the answers object, so requests that share this object share the same room.
 */
#include "actions/get_historical_spectrum_action.hpp"

#include "actions/history_answer.hpp"
#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "measurement/measurement.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getHistoricalSpectrumAction::getHistoricalSpectrumAction(DeviceListing devices,
                                                         std::shared_ptr<const MeasurementSource> store,
                                                         UpdateReadTime dsc, std::shared_ptr<HistoryAnswers> answers)
    : StoreReadingAction("getSpectrumHistory", std::move(devices), std::move(store), std::move(dsc)),
      answers_(answers ? std::move(answers) : std::make_shared<HistoryAnswers>()) {}

void getHistoricalSpectrumAction::execute(Request& request, const ActionExtras&) {
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const bool vibrationsDB = isTruthy(paramOr(params, "vibrationsDB", false));
    const auto selected = selectDevices(devices_(), paramOr(params, "devices", json::array()));
    const auto period = historyWindow(params, request);
    if (!period) return;

    std::vector<std::string> serials;
    for (const auto& device : selected) serials.push_back(device.serial);
    auto read = [store = store_, dsc = dsc_, room = answers_->levelRoom(), passBytes = answers_->passBytes(),
                 vibrationsDB, window = *period](const std::string& serial,
                                                 const std::stop_token& stop) -> std::unique_ptr<HistoryTable> {
        // Used for a second without bands, so that spectrumvalues is not dereferenced in that
        // case.
        static const std::vector<double> kNoLevels;
        const SecondRenderer<SpectrumColumns> render = [&](const Measurement& second, SpectrumColumns& columns) {
            // False makes readWindow add an empty entry, which keeps the table at one entry per
            // second.
            if (second.context.type == MeasurementType::METEO) return false;
            const auto bands = second.spectrumBands();
            const auto unit = targetUnit(second.context, vibrationsDB);
            columns.addSpectrum(second.header, bands.get(), bands ? second.spectrumvalues->levels : kNoLevels, unit);
            return true;
        };
        // Runs when the reader reaches this serial, not when the request arrives; a serial that is
        // never reached is not reported.
        if (dsc) dsc(serial);
        // The weather station is answered too: none of its seconds has a spectrum, so its
        // object is {"results": []}.
        auto table = std::make_unique<SpectrumColumns>(room, stop, passBytes);
        if (!readWindow(*store, serial, window, *table, render, "Error processing historical spectrum for device ",
                        stop)) {
            return nullptr;
        }
        return table;
    };
    answers_->answer(request, std::make_unique<HistoryReader>(std::move(serials), std::move(read)));
}

}  // namespace orva
