#pragma once
// Spectrum band values: one band named by its label, with one level, or one level per axis.

#include <string>

#include "measurement/value.hpp"

namespace orva {

class SpectrumValue : public ValueKind<SpectrumValue, Value> {
public:
    SpectrumValue(std::string label, const RawValue& level, std::string unitText = "dB");
    std::string construct_name() const override { return {}; }
};

// Always a list: a single level becomes a list of one; one bad level makes the band "N/A".
class SpectrumValueVibrations : public ValueKind<SpectrumValueVibrations, SpectrumValue> {
public:
    SpectrumValueVibrations(std::string label, const RawValue& levels, std::string unitText = "dB");
    SpectrumValueVibrations(std::string label, const std::vector<double>& levels, std::string unitText = "dB");
    // Converts this band in place (UnitConverter::convert); call it on a copy only.
    void change_unit(const std::string& unitText);
};

}  // namespace orva
