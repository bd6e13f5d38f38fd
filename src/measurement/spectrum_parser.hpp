#pragma once
// Turns a meter's spectrum reading into labelled band values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/measurement_general.hpp"
#include "measurement/spectrum_value.hpp"

namespace orva {

// The spectrum as the command set reads it: the band levels in dB (three-axis spectra as three
// consecutive blocks), then the frequency separation and the FFT flag, each nullopt when its
// read failed.
struct SpectrumData {
    std::vector<double> levels;
    std::optional<double> separation;
    std::optional<bool> isFFT;

    bool operator==(const SpectrumData&) const = default;
};

// Decodes the binary part of a spectrum answer: signed 16-bit little-endian counts of 0.01 dB.
// A trailing odd byte is ignored.
std::vector<double> decodeSpectrumLevels(const std::uint8_t* data, std::size_t size);

// Where the bands of a spectrum reading lie and what they are called: band i has the label
// labels[i] and, on axis a, the level levels[i + a * stride] of the reading. The labels are made
// once per layout (model, band count, spectrum type, separation, band range) and shared.
struct SpectrumLayout {
    std::shared_ptr<const std::vector<std::string>> labels;
    std::size_t axes = 1;
    std::size_t stride = 0;
    bool listValued = false;  // each band's value is a list (vibration bands, three-axis spectra)

    std::size_t bands() const { return labels ? labels->size() : 0; }
};

class SpectrumParser {
public:
    // The layout of a reading, as parse() lays it out; throws what parse() throws.
    static SpectrumLayout layout(const std::optional<SpectrumData>& spectrum, const std::string& deviceType,
                                 bool isVibrations = false, const std::string& spectrumType = {},
                                 const MeasurementGeneral* general = nullptr);

    // One band value per band, in band order: SpectrumValueVibrations when `isVibrations`, else
    // SpectrumValue. Throws std::runtime_error ("Error getting 663 label offset",
    // "Unsupported vibration spectrum", ...) and never returns part of a result.
    static std::vector<std::unique_ptr<Value>> parse(const std::optional<SpectrumData>& spectrum,
                                                     const std::string& deviceType, bool isVibrations = false,
                                                     const std::string& spectrumType = {},
                                                     const MeasurementGeneral* general = nullptr);

    // Separation of a KX63/KX64 fractional-octave spectrum -> first label's place in its table.
    static const std::map<double, int>& separationSteps();
};

}  // namespace orva
