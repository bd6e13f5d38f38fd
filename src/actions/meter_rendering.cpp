#include "actions/meter_rendering.hpp"

#include <algorithm>
#include <exception>

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_parser.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {

using json = nlohmann::ordered_json;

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

bool convertValues(std::vector<std::unique_ptr<Value>>& values, const std::optional<std::string>& unit,
                   std::vector<bool>* converted) {
    bool allConverted = true;
    if (converted) converted->assign(values.size(), true);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        try {
            UnitConverter::convert(*values[i], unit);
        } catch (const std::exception&) {
            // A value that is no number ("N/A") stays as the meter gave it, with its own unit.
            values[i]->value = values[i]->_originalValue;
            values[i]->unit = values[i]->_originalUnit;
            allConverted = false;
            if (converted) (*converted)[i] = false;
        }
    }
    return allConverted;
}

json valuesToJson(const std::vector<std::unique_ptr<Value>>& values) {
    json list = json::array();
    for (const auto& value : values) {
        if (value) list.push_back(value->get());
    }
    return list;
}

HistorySeries::Series& HistorySeries::seriesFor(const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return series_[it->second];
    index_.emplace(name, series_.size());
    Series& created = series_.emplace_back();
    created.name = name;
    for (std::size_t i = 0; i < seconds_; ++i) created.values.push_back(nullptr);
    return created;
}

void HistorySeries::addEmpty() {
    ++seconds_;
    for (auto& series : series_) series.values.push_back(nullptr);
}

void HistorySeries::add(const json& header, const std::vector<std::unique_ptr<Value>>& values,
                        const std::vector<bool>& converted, bool withUnits) {
    // Only the identity of the second; what belongs to one reading (mode, spectrum type,
    // integration period) is not part of a history.
    json trimmed = json::object();
    for (const char* key : {"serial", "type", "status"}) {
        if (auto it = header.find(key); it != header.end()) trimmed[key] = *it;
    }
    header_ = std::move(trimmed);

    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        Series& series = seriesFor(values[i]->name);
        // A name met twice in one second keeps its first value.
        if (series.values.size() > seconds_) continue;
        json rendered = values[i]->get();
        series.values.push_back(rendered["value"]);
        if (!withUnits) continue;
        series.fallbackUnit = values[i]->unit;
        if (i >= converted.size() || converted[i]) series.unit = values[i]->unit;
    }
    ++seconds_;
    for (auto& series : series_) {
        if (series.values.size() < seconds_) series.values.push_back(nullptr);
    }
}

json HistorySeries::toJson() const {
    json object = header_ ? *header_ : json::object();
    json results = json::array();
    if (header_) {
        for (const auto& series : series_) {
            const auto& unit = series.unit ? series.unit : series.fallbackUnit;
            results.push_back(json{{"name", series.name},
                                   {"values", series.values},
                                   {"unit", unit ? json(*unit) : json(nullptr)}});
        }
    }
    object["results"] = std::move(results);
    return object;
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
    auto window = store.history(serial, static_cast<std::size_t>(period));
    if (window.empty()) return std::nullopt;
    HistorySeries series;
    // One line per request and device: a meter whose every second fails would otherwise write
    // up to an hour of identical lines for each request.
    bool warned = false;
    bool errorLogged = false;
    for (const auto& second : window) {
        if (!second) {
            series.addEmpty();
            continue;
        }
        try {
            MeasurementReply reply;
            std::vector<bool> converted;
            if (!render(*second, reply, converted)) {
                series.addEmpty();
                continue;
            }
            if (!warned && std::find(converted.begin(), converted.end(), false) != converted.end()) {
                logger().warning("Problem converting unit");
                warned = true;
            }
            series.add(reply.header, reply.results, converted,
                       second->context.type != MeasurementType::METEO);
        } catch (const std::exception&) {
            if (!errorLogged) logger().error(errorText + serial);
            errorLogged = true;
            series.addEmpty();
        }
    }
    return series.toJson();
}

nlohmann::ordered_json liveEntry(MeasurementReply reply, const std::optional<std::string>& unit) {
    if (!convertValues(reply.results, unit)) logger().warning("Problem converting unit");
    nlohmann::ordered_json entry = reply.header;
    entry.erase("results");
    entry["results"] = valuesToJson(reply.results);
    return entry;
}

}  // namespace orva
