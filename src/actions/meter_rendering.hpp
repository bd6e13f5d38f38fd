#pragma once
// Rendering stored measurements for the reading requests: the unit a reply shows, the conversion
// of a reply's own value copies, and the regrouping of a history window into one series per name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "measurement/measurement_context.hpp"
#include "measurement/value.hpp"

namespace orva {

class Measurement;
struct MeasurementReply;

// The token level of the reading requests: none needed when "disabledExternalLogin" is set true.
EtokenRequireLevel readingTokenLevel();

// "dB" for a vibration measurement when the client asks for decibels; otherwise the display unit
// of the measurement (none for the weather station, whose values keep their own units).
std::optional<std::string> targetUnit(const MeasurementContext& context, bool vibrationsDB);

// Converts each value to `unit`; a value that cannot be converted keeps the unit it was created
// with. Returns false when at least one failed (the caller logs "Problem converting unit" once).
// `converted` (when given) receives one flag per value.
bool convertValues(std::vector<std::unique_ptr<Value>>& values, const std::optional<std::string>& unit,
                   std::vector<bool>* converted = nullptr);

// The "results" list of a reply: {"name", "value", "unit"} per value.
nlohmann::ordered_json valuesToJson(const std::vector<std::unique_ptr<Value>>& values);

// One meter's entry of a live reply: the header, then "results" in `unit` (values that cannot
// be converted keep their own unit; "Problem converting unit" is logged once).
nlohmann::ordered_json liveEntry(MeasurementReply reply, const std::optional<std::string>& unit);

// A history object being built: one entry per second of the window in every series (null where
// that second holds no value of that name), each series with the unit its values are shown in,
// and the header of the newest second that held a measurement.
class HistorySeries {
public:
    // A second without a measurement (or one that could not be rendered).
    void addEmpty();
    // A rendered second: its header and its converted values (`converted` flags per value).
    // `withUnits` false: the second has no target unit (the weather station) and records none.
    void add(const nlohmann::ordered_json& header, const std::vector<std::unique_ptr<Value>>& values,
             const std::vector<bool>& converted, bool withUnits = true);

    std::size_t seconds() const { return seconds_; }
    // {"serial", "type", "status", "results": [{"name", "values", "unit"}, ...]}; only
    // {"results": []} when no second held a measurement.
    nlohmann::ordered_json toJson() const;

private:
    struct Series {
        std::string name;
        nlohmann::ordered_json values = nlohmann::ordered_json::array();
        std::optional<std::string> unit;          // of the newest converted value
        std::optional<std::string> fallbackUnit;  // of the newest value at all
    };
    Series& seriesFor(const std::string& name);

    std::vector<Series> series_;
    std::map<std::string, std::size_t> index_;
    std::size_t seconds_ = 0;
    std::optional<nlohmann::ordered_json> header_;
};


// Renders one stored second for a history reply into `reply` (header and converted values, with
// one flag per value in `converted`); false when the second is not one this history shows.
using SecondRenderer =
    std::function<bool(const Measurement& second, MeasurementReply& reply, std::vector<bool>& converted)>;

// The error text of a "period" of 0 or below.
inline constexpr const char* kPeriodNotPositive =
    "The \"period\" parameter must be a positive number of seconds";

// The window of a history request in seconds, from its "Params"; when the "period" is not
// positive, kPeriodNotPositive is recorded on `request` and there is no window.
std::optional<std::int64_t> historyWindow(const nlohmann::ordered_json& params, Request& request);

// The history object of one serial over the newest `period` seconds; nothing when the store
// holds no history for it. A second that fails to render shows as an empty second; the first
// such second is logged with `errorText` and the serial.
std::optional<nlohmann::ordered_json> historyObject(const MeasurementSource& store,
                                                     const std::string& serial, std::int64_t period,
                                                     const SecondRenderer& render,
                                                     const std::string& errorText);

}  // namespace orva
