/*
 * Builds band values that carry their label as their name. The vibration kind first brings its
 * levels into list form and then goes through the constructor of the plain kind.
 */
#include "measurement/spectrum_value.hpp"

#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

// Wraps data that was already read, so the base constructor's read() hands it on unchanged: 50
// becomes [50], while "N/A" stays "N/A".
RawValue asList(const RawValue& levels) {
    // A single level becomes a list of one; a list or an already-read list stays as it is.
    ValueData read = levels.read();
    if (auto* n = std::get_if<Number>(&read)) return RawValue(ValueData(std::vector<Number>{*n}));
    return RawValue(std::move(read));
}

}  // namespace

SpectrumValue::SpectrumValue(std::string label, const RawValue& level, std::string unitText)
    : ValueKind<SpectrumValue, Value>(level, std::move(unitText)) {
    finishName();
    // Assigned last, so the label replaces any name set before.
    name = std::move(label);
}

SpectrumValueVibrations::SpectrumValueVibrations(std::string label, const RawValue& levels, std::string unitText)
    : ValueKind<SpectrumValueVibrations, SpectrumValue>(std::move(label), asList(levels), std::move(unitText)) {}

SpectrumValueVibrations::SpectrumValueVibrations(std::string label, const std::vector<double>& levels,
                                                 std::string unitText)
    : SpectrumValueVibrations(std::move(label), RawValue(levels), std::move(unitText)) {}

void SpectrumValueVibrations::change_unit(const std::string& unitText) { UnitConverter::convert(*this, unitText); }

}  // namespace orva
