/*
 * Shows dB values as velocity or acceleration, or in their first unit again. shown() works out the
 * result without touching the value, and convert() stores that result. Numbers are computed from
 * the first reading, so rounding does not add up over repeated conversions.
 */
#include "measurement/unit_converter.hpp"

#include <cmath>
#include <stdexcept>

#include "measurement/measurement_general.hpp"

namespace orva {
namespace {

// The reference factor is the setup record's default; no meter's stated code changes it.
const int kReference = MeasurementGeneral{}.referenceLevel;

}  // namespace

// A level of 120 dB gives the exponent 0 for an acceleration and -3 for a velocity, which the
// factor 1000 makes up for; both come to about the reference factor before rounding.
Number UnitConverter::fromDecibels(const Number& level, bool velocity) {
    double e = level.v / 20.0;
    e = velocity ? e - 9.0 : e - 6.0;
    double p = std::pow(10.0, e);
    p = p * kReference;
    if (velocity) p = p * 1000.0;
    if (!std::isfinite(p)) throw std::invalid_argument("math range error");
    return Value::round_sig(p);
}

const ValueData& UnitConverter::shown(const Value& value, std::string_view target, ValueData& storage,
                                      std::string_view& unit) {
    if (value._originalUnit == target) {
        unit = value._originalUnit;
        return value._originalValue;
    }
    const bool velocity = target == kUnitVelocity;
    const bool acceleration = target == kUnitAcceleration;
    // Here the value stays in its current unit, which need not be the first one.
    if ((!velocity && !acceleration) || value._originalUnit != kUnitDb || value.isRatio()) {
        unit = value.unit;
        return value.value;
    }
    if (std::holds_alternative<std::vector<Number>>(value.value)) {
        const auto* firsts = std::get_if<std::vector<Number>>(&value._originalValue);
        if (firsts == nullptr) throw std::invalid_argument("could not convert value to float");
        std::vector<Number> out;
        out.reserve(firsts->size());
        for (const auto& n : *firsts) out.push_back(fromDecibels(n, velocity));
        storage = std::move(out);
    } else {
        const auto* first = std::get_if<Number>(&value._originalValue);
        if (first == nullptr) {
            Value::round_sig(value._originalValue);  // throws the number-conversion error
            throw std::invalid_argument("could not convert value to float");
        }
        storage = fromDecibels(*first, velocity);
    }
    unit = target;
    // The result refers to storage or to the value itself, so both must outlive its use.
    return storage;
}

void UnitConverter::convert(Value& value, std::string_view target) {
    ValueData storage;
    std::string_view unit;
    const ValueData& data = shown(value, target, storage, unit);
    // Copied first, as the view may point into value.unit, which is overwritten below.
    std::string unitText(unit);
    // The address tells where the data lies: current data needs no work, converted data is moved,
    // and the first reading is copied so that it survives.
    if (&data != &value.value) value.value = &data == &storage ? std::move(storage) : data;
    value.unit = std::move(unitText);
}

void UnitConverter::convert(Value& value, const std::optional<std::string>& target) {
    if (target) convert(value, std::string_view(*target));
}

}  // namespace orva
