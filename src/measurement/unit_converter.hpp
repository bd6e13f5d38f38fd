#pragma once
// Converts a vibration value between "dB", "mm/s" and "m/s²", always from its first reading.
// Call it on a copy (Value::clone()): a stored measurement's values are shared by all readers.

#include <optional>
#include <string>
#include <string_view>

#include "measurement/value.hpp"

namespace orva {

inline constexpr std::string_view kUnitDb = "dB";
inline constexpr std::string_view kUnitVelocity = "mm/s";
inline constexpr std::string_view kUnitAcceleration = "m/s\u00b2";

class UnitConverter {
public:
    // Back to the first unit, dB -> "mm/s", dB -> "m/s²" (a ratio excepted), otherwise nothing. A
    // first value that is no finite number (or overflows) throws std::invalid_argument and leaves
    // `value` unchanged.
    static void convert(Value& value, std::string_view targetUnit);
    static void convert(Value& value, const std::optional<std::string>& targetUnit);
    static void convert(Value& value, const std::string& targetUnit) { convert(value, std::string_view(targetUnit)); }
    static void convert(Value& value, const char* targetUnit) { convert(value, std::string_view(targetUnit)); }

    // What convert() would make of `value`, without changing it: the data shown (`storage`
    // holds it when it is converted) and, in `unit`, the unit shown. Throws as convert() does.
    static const ValueData& shown(const Value& value, std::string_view targetUnit, ValueData& storage,
                                  std::string_view& unit);
    // A level in dB as a velocity in "mm/s" (else an acceleration in "m/s²"), rounded as every
    // converted value is. Throws std::invalid_argument when it overflows.
    static Number fromDecibels(const Number& level, bool velocity);
};

}  // namespace orva
