#pragma once
// Values of the measurement replies written straight to JSON text, byte for byte as their JSON
// values would be written after the reading requests convert a copy of each (UnitConverter):
// no copy of a value and no JSON value per number.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "measurement/spectrum_parser.hpp"
#include "measurement/value.hpp"

namespace orva {

// The unit a value was shown in, and whether it was converted to the unit asked for; one that
// could not be converted shows its first reading in its first unit.
struct ShownValue {
    std::string_view unit;
    bool converted = true;
};

// The data of a value: "N/A", a number (an integer when integral), a list, a flag.
void writeValueData(JsonWriter& out, const ValueData& data);

// The data of `value` shown in `unit` (none: as it is).
ShownValue writeShownData(JsonWriter& out, const Value& value, const std::optional<std::string>& unit);
// {"name", "value", "unit"} of `value` shown in `unit`.
ShownValue writeShownValue(JsonWriter& out, const Value& value, const std::optional<std::string>& unit);

// The level (or axis levels) of band `band` of `levels` laid out by `layout`, shown in `unit`,
// as the band value SpectrumParser::parse makes of it would be.
ShownValue writeBandData(JsonWriter& out, const std::vector<double>& levels, const SpectrumLayout& layout,
                         std::size_t band, const std::optional<std::string>& unit);
// The same for a band whose `axes` levels (three at most) were read already.
ShownValue writeBandLevels(JsonWriter& out, const double* read, std::size_t axes, bool listValued,
                           const std::optional<std::string>& unit);
// {"name", "value", "unit"} of that band.
ShownValue writeBandValue(JsonWriter& out, const std::vector<double>& levels, const SpectrumLayout& layout,
                          std::size_t band, const std::optional<std::string>& unit);

}  // namespace orva
