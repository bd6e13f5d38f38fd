#pragma once
// Rendering stored measurements for the reading requests: the unit a reply shows, the live
// entries of one meter, and the regrouping of a history window into one series per name. Replies
// are written straight to text (JsonWriter) and travel in the response as rendered values.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "core/json_writer.hpp"
#include "measurement/measurement_context.hpp"
#include "measurement/reply_writer.hpp"

namespace orva {

class Measurement;

// The token level of the reading requests: none needed when "disabledExternalLogin" is set true.
EtokenRequireLevel readingTokenLevel();

// "dB" for a vibration measurement when the client asks for decibels; otherwise the display unit
// of the measurement (none for the weather station, whose values keep their own units).
std::optional<std::string> targetUnit(const MeasurementContext& context, bool vibrationsDB);

// Which result names a reply shows.
using NameFilter = std::function<bool(std::string_view name)>;

// One meter's entry of a live results reply (the averaged results when `averaged`): the header,
// then "results", the values `wanted` keeps in `unit`. Values that cannot be converted keep
// their own unit; "Problem converting unit" is logged once.
nlohmann::ordered_json liveResultsEntry(const Measurement& measurement, bool averaged, const NameFilter& wanted,
                                        const std::optional<std::string>& unit);
// One meter's entry of a live spectrum reply: the spectrum header, then "results", the bands in
// `unit`. Errors of the spectrum parser reach the caller.
nlohmann::ordered_json liveSpectrumEntry(const Measurement& measurement, const std::optional<std::string>& unit);

// A history object being built: one entry per second of the window in every series (null where
// that second holds no value of that name), each series with the unit its values are shown in,
// and the header of the newest second that held a measurement. Each series is kept as text.
class HistorySeries {
public:
    // A second without a measurement (or one that could not be rendered).
    void addEmpty();
    // A rendered second: beginSecond with its header, addValue for each of its values, then
    // endSecond. Whatever may fail is done before beginSecond. `withUnits` false: the second
    // has no target unit (the weather station) and records none.
    void beginSecond(const nlohmann::ordered_json& header, bool withUnits = true);
    // The next value of the open second: `write(JsonWriter&)` writes its data and returns how
    // it was shown. A name met twice in one second keeps its first value.
    template <class Write>
    void addValue(std::string_view name, Write&& write) {
        Series& series = seriesFor(name);
        if (series.filled > seconds_) return;
        const ShownValue shown = write(series.values);
        ++series.filled;
        if (!shown.converted) notConverted_ = true;
        if (!withUnits_) return;
        series.fallbackUnit.assign(shown.unit);
        series.hasFallbackUnit = true;
        if (shown.converted) {
            series.unit.assign(shown.unit);
            series.hasUnit = true;
        }
    }
    void endSecond();
    bool secondOpen() const { return open_; }

    std::size_t seconds() const { return seconds_; }
    // Whether some value of the seconds so far could not be converted.
    bool anyNotConverted() const { return notConverted_; }
    // {"serial", "type", "status", "results": [{"name", "values", "unit"}, ...]}; only
    // {"results": []} when no second held a measurement. Ends the series.
    void write(JsonWriter& out);

private:
    struct Series {
        std::string name;
        JsonWriter values;      // the open array of values
        std::size_t filled = 0; // seconds written into it
        std::string unit;       // of the newest converted value
        bool hasUnit = false;
        std::string fallbackUnit;  // of the newest value at all
        bool hasFallbackUnit = false;  // none: the series is written with a null unit
    };
    Series& seriesFor(std::string_view name);

    std::deque<Series> series_;  // stable: index_ views their names
    std::unordered_map<std::string_view, std::size_t> index_;  // views of the names in series_
    std::size_t next_ = 0;  // where the next value of a second is likely to be, as in the last
    std::size_t seconds_ = 0;
    bool open_ = false;
    bool withUnits_ = true;
    bool notConverted_ = false;
    std::optional<nlohmann::ordered_json> header_;
};

// Renders one stored second for a history reply into `series` (beginSecond, then its values);
// false when the second is not one this history shows.
using SecondRenderer = std::function<bool(const Measurement& second, HistorySeries& series)>;

// The error text of a "period" of 0 or below.
inline constexpr const char* kPeriodNotPositive =
    "The \"period\" parameter must be a positive number of seconds";

// The window of a history request in seconds, from its "Params"; when the "period" is not
// positive, kPeriodNotPositive is recorded on `request` and there is no window.
std::optional<std::int64_t> historyWindow(const nlohmann::ordered_json& params, Request& request);

// The history object of one serial over the newest `period` seconds, as a rendered value;
// nothing when the store holds no history for it. The seconds are rendered one by one as the
// store hands them over. A second that fails to render shows as an empty second; the first such
// second is logged with `errorText` and the serial.
std::optional<nlohmann::ordered_json> historyObject(const MeasurementSource& store,
                                                     const std::string& serial, std::int64_t period,
                                                     const SecondRenderer& render,
                                                     const std::string& errorText);

}  // namespace orva
