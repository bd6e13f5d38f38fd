#pragma once
// Rendering stored measurements for the reading requests: the unit a reply shows, the live
// entries of one meter and the window of a history request. Replies are written straight to text
// (JsonWriter) and travel in the response as rendered values (history_answer.hpp for histories).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// The members of a measurement header, "results" left out (it comes last, whatever the header held).
void writeHeaderMembers(JsonWriter& out, const nlohmann::ordered_json& header);

// One meter's entry of a live spectrum reply: the spectrum header, then "results", the bands in
// `unit`. Errors of the spectrum parser reach the caller.
nlohmann::ordered_json liveSpectrumEntry(const Measurement& measurement, const std::optional<std::string>& unit);

// The error text of a "period" of 0 or below.
inline constexpr const char* kPeriodNotPositive = "The \"period\" parameter must be a positive number of seconds";

// The window of a history request in seconds, from its "Params"; when the "period" is not
// positive, kPeriodNotPositive is recorded on `request` and there is no window.
std::optional<std::int64_t> historyWindow(const nlohmann::ordered_json& params, Request& request);

}  // namespace orva
