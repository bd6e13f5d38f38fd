#include "actions/meter_rendering.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_parser.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

// The header members of a live entry; "results" comes last, whatever the header held.
void writeHeaderMembers(JsonWriter& out, const json& header) {
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it.key() == "results") continue;
        out.key(it.key()).value(*it);
    }
}

}  // namespace

EtokenRequireLevel readingTokenLevel() {
    // Only a real true opens the reading requests to every client.
    json setting = apiSetting("disabledExternalLogin", false);
    return setting == json(true) ? EtokenRequireLevel::NeverRequire
                                 : EtokenRequireLevel::requireOnWifi;
}

std::optional<std::string> targetUnit(const MeasurementContext& context, bool vibrationsDB) {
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

HistorySeries::Series& HistorySeries::seriesFor(std::string_view name) {
    // The values of one meter's seconds come in the same order second after second.
    if (next_ < series_.size() && series_[next_].name == name) return series_[next_++];
    if (auto it = index_.find(name); it != index_.end()) {
        next_ = it->second + 1;
        return series_[it->second];
    }
    Series& created = series_.emplace_back();
    created.name = std::string(name);
    index_.emplace(created.name, series_.size() - 1);
    next_ = series_.size();
    created.values.beginArray();
    for (std::size_t i = 0; i < seconds_; ++i) created.values.null();
    created.filled = seconds_;
    return created;
}

void HistorySeries::addEmpty() {
    ++seconds_;
    for (auto& series : series_) {
        series.values.null();
        ++series.filled;
    }
}

void HistorySeries::beginSecond(const json& header, bool withUnits) {
    // Only the identity of the second; what belongs to one reading (mode, spectrum type,
    // integration period) is not part of a history.
    json trimmed = json::object();
    for (const char* key : {"serial", "type", "status"}) {
        if (auto it = header.find(key); it != header.end()) trimmed[key] = *it;
    }
    header_ = std::move(trimmed);
    open_ = true;
    withUnits_ = withUnits;
    next_ = 0;
}

void HistorySeries::endSecond() {
    open_ = false;
    ++seconds_;
    for (auto& series : series_) {
        if (series.filled < seconds_) {
            series.values.null();
            ++series.filled;
        }
    }
}

void HistorySeries::write(JsonWriter& out) {
    out.beginObject();
    if (header_) writeHeaderMembers(out, *header_);
    out.key("results").beginArray();
    if (header_) {
        for (auto& series : series_) {
            series.values.endArray();
            out.beginObject().key("name").string(series.name).key("values").raw(series.values.view());
            out.key("unit");
            if (series.hasUnit) {
                out.string(series.unit);
            } else if (series.hasFallbackUnit) {
                out.string(series.fallbackUnit);
            } else {
                out.null();
            }
            out.endObject();
            series.values = JsonWriter();  // each series goes once it is copied
        }
    }
    out.endArray().endObject();
}

std::optional<std::int64_t> historyWindow(const json& params, Request& request) {
    const std::int64_t period = historyPeriod(params);
    if (period > 0) return period;
    request.addError(kPeriodNotPositive);
    return std::nullopt;
}

std::optional<json> historyObject(const MeasurementSource& store, const std::string& serial,
                                  std::int64_t period, const SecondRenderer& render,
                                  const std::string& errorText) {
    HistorySeries series;
    // One line per request and device: a meter whose every second fails would otherwise write
    // up to an hour of identical lines for each request.
    bool warned = false;
    bool errorLogged = false;
    const bool found = store.visitHistory(serial, static_cast<std::size_t>(period), [&](const Measurement* second) {
        if (second == nullptr) {
            series.addEmpty();
            return;
        }
        try {
            if (!render(*second, series)) {
                series.addEmpty();
                return;
            }
            series.endSecond();
            if (!warned && series.anyNotConverted()) {
                logger().warning("Problem converting unit");
                warned = true;
            }
        } catch (const std::exception&) {
            if (!errorLogged) logger().error(errorText + serial);
            errorLogged = true;
            // Values already added stay; every series keeps one entry per second.
            if (series.secondOpen()) {
                series.endSecond();
            } else {
                series.addEmpty();
            }
        }
    });
    if (!found) return std::nullopt;
    JsonWriter out;
    series.write(out);
    return out.release();
}

}  // namespace orva
