/*
 * Renders a live entry or a history object as plain JSON trees, which tests compare with the text
 * an action writes. A live entry is the reply's header followed by its values, converted in place,
 * with the original reading restored where a conversion throws. A history object comes from
 * feeding a window's seconds, in order, to a collector that keeps one column per value name and
 * one shared count of seconds. The caller's callback renders each second and must do the unit
 * conversion itself, because the collector only records which values were converted.
 */
#pragma once
// The reading replies as they were first rendered: every value a JSON value, unit conversion on
// copies of the values, one JSON tree per history object. The direct writers must give the same
// client text byte for byte; this is their oracle.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "measurement/measurement.hpp"
#include "measurement/unit_converter.hpp"

namespace orva::test::reference {

using json = nlohmann::ordered_json;

// The flags in `converted` run parallel to `values`, so entries must not be removed between this
// call and the use of the flags. A null entry keeps its flag true.
inline bool convertValues(std::vector<std::unique_ptr<Value>>& values, const std::optional<std::string>& unit,
                          std::vector<bool>* converted = nullptr) {
    bool allConverted = true;
    if (converted) converted->assign(values.size(), true);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        try {
            UnitConverter::convert(*values[i], unit);
        } catch (const std::exception&) {
            // A converter that throws may already have changed the value or its unit, so both go
            // back to the original pair together.
            values[i]->value = values[i]->_originalValue;
            values[i]->unit = values[i]->_originalUnit;
            allConverted = false;
            if (converted) (*converted)[i] = false;
        }
    }
    return allConverted;
}

inline json valuesToJson(const std::vector<std::unique_ptr<Value>>& values) {
    json list = json::array();
    for (const auto& value : values) {
        if (value) list.push_back(value->get());
    }
    return list;
}

// One meter's entry of a live reply; `allConverted` tells whether "Problem converting unit"
// would be logged.
inline json liveEntry(MeasurementReply reply, const std::optional<std::string>& unit, bool* allConverted = nullptr) {
    const bool all = convertValues(reply.results, unit);
    if (allConverted) *allConverted = all;
    json entry = reply.header;
    // The ordered JSON keeps a key's first position on assignment, so "results" is erased first to
    // make it the last key.
    entry.erase("results");
    entry["results"] = valuesToJson(reply.results);
    return entry;
}

// Between calls each series holds exactly `seconds_` values, with null where a second lacked that
// name.
class HistorySeries {
public:
    void addEmpty() {
        ++seconds_;
        for (auto& series : series_) series.values.push_back(nullptr);
    }
    void add(const json& header, const std::vector<std::unique_ptr<Value>>& values, const std::vector<bool>& converted,
             bool withUnits) {
        json trimmed = json::object();
        for (const char* key : {"serial", "type", "status"}) {
            if (auto it = header.find(key); it != header.end()) trimmed[key] = *it;
        }
        // The last second added decides the header; empty seconds leave it alone.
        header_ = std::move(trimmed);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!values[i]) continue;
            Series& series = seriesFor(values[i]->name);
            // The count rises only after this loop, so a series longer than it already has its
            // value for this second: the first of two equal names wins.
            if (series.values.size() > seconds_) continue;
            json rendered = values[i]->get();
            series.values.push_back(rendered["value"]);
            if (!withUnits) continue;
            series.fallbackUnit = values[i]->unit;
            // A converted unit outlasts later failed conversions, which only move the fallback
            // unit.
            if (i >= converted.size() || converted[i]) series.unit = values[i]->unit;
        }
        ++seconds_;
        for (auto& series : series_) {
            if (series.values.size() < seconds_) series.values.push_back(nullptr);
        }
    }
    json toJson() const {
        json object = header_ ? *header_ : json::object();
        json results = json::array();
        if (header_) {
            for (const auto& series : series_) {
                const auto& unit = series.unit ? series.unit : series.fallbackUnit;
                results.push_back(json{
                    {"name", series.name}, {"values", series.values}, {"unit", unit ? json(*unit) : json(nullptr)}});
            }
        }
        object["results"] = std::move(results);
        return object;
    }

private:
    struct Series {
        std::string name;
        json values = json::array();
        std::optional<std::string> unit;
        std::optional<std::string> fallbackUnit;
    };
    Series& seriesFor(const std::string& name) {
        auto it = index_.find(name);
        if (it != index_.end()) return series_[it->second];
        index_.emplace(name, series_.size());
        Series& created = series_.emplace_back();
        created.name = name;
        // A name first met in the third second starts with two nulls, so its value lands at index
        // 2.
        for (std::size_t i = 0; i < seconds_; ++i) created.values.push_back(nullptr);
        return created;
    }

    std::vector<Series> series_;
    std::map<std::string, std::size_t> index_;
    std::size_t seconds_ = 0;
    std::optional<json> header_;
};

// Renders one second into `reply`; false when the history does not show it.
using SecondRenderer = std::function<bool(const Measurement&, MeasurementReply&, std::vector<bool>&)>;

// The history object of a window of seconds (null: an empty second).
inline json historyObject(const std::vector<std::shared_ptr<const Measurement>>& window, const SecondRenderer& render) {
    HistorySeries series;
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
                // A second the renderer refuses still takes its place in every column, as does one
                // whose rendering throws.
                continue;
            }
            series.add(reply.header, reply.results, converted, second->context.type != MeasurementType::METEO);
        } catch (const std::exception&) {
            series.addEmpty();
        }
    }
    return series.toJson();
}

}  // namespace orva::test::reference
