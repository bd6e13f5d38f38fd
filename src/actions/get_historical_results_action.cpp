/*
 * Turns stored seconds into one table of named value series per serial. The calling thread checks
 * the parameters and picks the serials, then hands a reading callback to the history answers
 * object, which runs it for one serial at a time and may still do so from a feeder after execute
 * has returned. Hence the callback owns copies of what it needs, while the renderer inside it
 * captures by reference and lives only for one window.
 */
#include "actions/get_historical_results_action.hpp"

#include <stdexcept>

#include "actions/history_answer.hpp"
#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "measurement/measurement.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getHistoricalResultsAction::getHistoricalResultsAction(std::shared_ptr<const MeasurementSource> store,
                                                       UpdateReadTime dsc, std::shared_ptr<HistoryAnswers> answers)
    : StoreReadingAction("getResultsHistory", {}, std::move(store), std::move(dsc)),
      answers_(answers ? std::move(answers) : std::make_shared<HistoryAnswers>()) {}

void getHistoricalResultsAction::execute(Request& request, const ActionExtras&) {
    // Set first, so that the early return without a period leaves an empty list.
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const bool vibrationsDB = isTruthy(paramOr(params, "vibrationsDB", false));
    const ResultNameFilter filter(paramOr(params, "results"));
    // Only JSON true itself asks for the averaged results here.
    const bool averaged = paramOr(params, "average", false) == json(true);
    const json devices = paramOr(params, "devices");
    // A value that isTruthy rejects means no narrowing; a lone serial such as "123" is refused
    // here, not taken as a list of one.
    if (isTruthy(devices) && !devices.is_array()) {
        throw std::invalid_argument("The \"devices\" parameter must be a list of serial numbers");
    }
    const auto period = historyWindow(params, request);
    if (!period) return;

    // Every serial with history, so meters unplugged a moment ago are still charted; a
    // "devices" list narrows it. The history store is not the meter: no client activity is
    // recorded, and the automatic download keeps its large chunks.
    std::vector<std::string> serials;
    for (const auto& serial : store_->historySerials()) {
        if (!isTruthy(devices) || serialListed(serial, devices)) serials.push_back(serial);
    }
    auto read = [store = store_, filter, vibrationsDB, averaged, window = *period](
                    const std::string& serial, const std::stop_token& stop) -> std::unique_ptr<HistoryTable> {
        const SecondRenderer<HistorySeries> render = [&](const Measurement& second, HistorySeries& series) {
            const auto unit = targetUnit(second.context, vibrationsDB);
            const auto values = second.getValues(averaged ? second.avergaedvalues : second.values);
            series.beginSecond(second.header, second.context.type != MeasurementType::METEO);
            for (const auto& value : values) {
                // A null value or an unwanted name is left out; the other values of the second
                // still go in.
                if (!value || !filter.wants(value->name)) continue;
                series.addValue(value->name, [&](JsonWriter& out) { return writeShownData(out, *value, unit); });
            }
            // True even when the filter let nothing through: the second counts as rendered, so
            // readWindow closes it and adds no empty one.
            return true;
        };
        auto table = std::make_unique<HistorySeries>();
        if (!readWindow(*store, serial, window, *table, render, "Error processing historical measurement for device ",
                        stop)) {
            // There is no window for this serial; the null table makes the reader pass on to the
            // next serial without writing anything.
            return nullptr;
        }
        return table;
    };
    answers_->answer(request, std::make_unique<HistoryReader>(std::move(serials), std::move(read)));
}

}  // namespace orva
