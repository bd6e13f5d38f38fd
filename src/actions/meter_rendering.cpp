/*
 * Turns stored measurements into the entries of the reading replies. Both entry functions take the
 * same path: the header members, then a "results" array written value by value, and last
 * release(), which hands over the finished entry. The unit comes from the caller, usually by way
 * of targetUnit(), and failed conversions are gathered in one flag, so an entry logs at most one
 * warning. The remaining functions decide whether a reading request needs a token and how far back
 * a history may reach.
 */
#include "actions/meter_rendering.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "api/api_settings.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_parser.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {

using json = nlohmann::ordered_json;

void writeHeaderMembers(JsonWriter& out, const json& header) {
    for (auto it = header.begin(); it != header.end(); ++it) {
        // The entry functions write their own "results" afterwards, so one from the header would
        // put the key into the entry twice.
        if (it.key() == "results") continue;
        out.key(it.key()).value(*it);
    }
}

EtokenRequireLevel readingTokenLevel() {
    // Only a real true opens the reading requests to every client.
    json setting = apiSetting("disabledExternalLogin", false);
    // The comparison is by JSON type as well as value: a setting of 1 or "true" is not equal to
    // true and keeps the token requirement.
    return setting == json(true) ? EtokenRequireLevel::NeverRequire : EtokenRequireLevel::requireOnWifi;
}

std::optional<std::string> targetUnit(const MeasurementContext& context, bool vibrationsDB) {
    // The wish for decibels is looked at first so that it wins over the display unit; for other
    // measurement types the flag changes nothing.
    if (vibrationsDB && context.type == MeasurementType::VIBRATION) return std::string(kUnitDb);
    return MeasurementParser::getDesiredUnit(context);
}

json liveResultsEntry(const Measurement& measurement, bool averaged, const NameFilter& wanted,
                      const std::optional<std::string>& unit) {
    JsonWriter out;
    out.beginObject();
    writeHeaderMembers(out, measurement.header);
    if (averaged) {
        const auto& general = measurement.general_values;
        out.key("integration period").string(general ? general->strintegrationperiod : "");
    }
    out.key("results").beginArray();
    bool allConverted = true;
    for (const auto& value : measurement.getValues(averaged ? measurement.avergaedvalues : measurement.values)) {
        // Empty slots are passed over like unwanted names, and the null test has to come first
        // because the name is read through the value.
        if (!value || !wanted(value->name)) continue;
        if (!writeShownValue(out, *value, unit).converted) allConverted = false;
    }
    out.endArray().endObject();
    if (!allConverted) logger().warning("Problem converting unit");
    return out.release();
}

json liveSpectrumEntry(const Measurement& measurement, const std::optional<std::string>& unit) {
    const json header = measurement.spectrumHeader();
    const auto bands = measurement.spectrumBands();
    JsonWriter out;
    // About 50 bytes a band: {"name": "1000.0", "value": 45.32, "unit": "dB"}
    if (bands) out.reserve(256 + 56 * bands->bands());
    out.beginObject();
    writeHeaderMembers(out, header);
    out.key("results").beginArray();
    bool allConverted = true;
    // `spectrumvalues` is read only when there are bands. Without them the entry still carries its
    // header and an empty "results" list.
    if (bands) {
        const auto& levels = measurement.spectrumvalues->levels;
        for (std::size_t i = 0; i < bands->bands(); ++i) {
            if (!writeBandValue(out, levels, *bands, i, unit).converted) allConverted = false;
        }
    }
    out.endArray().endObject();
    if (!allConverted) logger().warning("Problem converting unit");
    return out.release();
}

// A missing period passes as 300, while false or "0" gives 0 and is refused. On an empty result
// the error is already recorded, so the caller only has to stop.
std::optional<std::int64_t> historyWindow(const json& params, Request& request) {
    const std::int64_t period = historyPeriod(params);
    if (period > 0) return period;
    request.addError(kPeriodNotPositive);
    return std::nullopt;
}

}  // namespace orva
