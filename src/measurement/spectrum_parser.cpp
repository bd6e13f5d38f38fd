#include "measurement/spectrum_parser.hpp"

#include <stdexcept>

#include "measurement/spectrum_label.hpp"
#include "measurement/value.hpp"

namespace orva {
namespace {

// FFT line labels: `places` decimals, more when that is needed to tell adjacent lines apart
// (the spectrum history groups series by label, so two lines must never share one).
std::vector<std::string> fftLabels(double separation, std::size_t count, int places) {
    std::vector<std::string> labels(count);
    for (int extra = 0; extra <= 8; ++extra) {
        bool unique = true;
        for (std::size_t i = 0; i < count; ++i) {
            labels[i] = shortestRepr(roundToPlaces(separation * static_cast<double>(i), places + extra));
            if (i > 0 && labels[i] == labels[i - 1]) unique = false;
        }
        if (unique || separation == 0.0) break;
    }
    return labels;
}

double required(const std::optional<double>& separation) {
    if (!separation) throw std::runtime_error("Missing spectrum separation");
    return *separation;
}

}  // namespace

std::vector<double> decodeSpectrumLevels(const std::uint8_t* data, std::size_t size) {
    std::vector<double> out;
    out.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i]) |
                                                   static_cast<std::uint16_t>(data[i + 1] << 8));
        out.push_back(raw / 100.0);
    }
    return out;
}

const std::map<double, int>& SpectrumParser::separationSteps() {
    static const std::map<double, int> steps{
        {0.8, 0}, {1.0, 1},  {1.25, 2},  {1.6, 3},  {2.0, 4},  {2.5, 5},  {3.15, 6}, {4.0, 7},
        {5.0, 8}, {6.3, 9},  {8.0, 10},  {10.0, 11}, {12.5, 12}, {16.0, 13}, {20.0, 14}};
    return steps;
}

std::vector<std::unique_ptr<Value>> SpectrumParser::parse(const std::optional<SpectrumData>& spectrum,
                                                          const std::string& deviceType,
                                                          bool isVibrations,
                                                          const std::string& spectrumType,
                                                          const MeasurementGeneral* general) {
    if (!spectrum) throw std::runtime_error("No spectrum to parse");
    const bool isFFT = spectrum->isFFT.value_or(false);
    const auto& v = spectrum->levels;
    const std::size_t m = v.size();

    std::vector<std::unique_ptr<Value>> out;
    auto band = [&](std::string label, std::vector<double> levels) {
        if (isVibrations) {
            out.push_back(std::make_unique<SpectrumValueVibrations>(std::move(label), levels));
        } else if (levels.size() == 1) {
            out.push_back(std::make_unique<SpectrumValue>(std::move(label), levels.front()));
        } else {
            out.push_back(std::make_unique<SpectrumValue>(std::move(label), RawValue(levels)));
        }
    };
    auto byTable = [&] {
        for (std::size_t i = 0; i < m; ++i)
            band(SpectrumLabel::getLabel(static_cast<int>(m), static_cast<int>(i), deviceType), {v[i]});
    };

    if (deviceType == "620" && m == 108) {
        for (std::size_t i = 0; i < 36; ++i)
            band(SpectrumLabel::getLabel(108, static_cast<int>(i), deviceType),
                 {v[i], v[i + 36], v[i + 72]});
    } else if (deviceType == "663" || deviceType == "664") {
        const std::size_t n = m / 3;
        if (!isFFT) {
            const auto& steps = separationSteps();
            const auto step = spectrum->separation ? steps.find(*spectrum->separation) : steps.end();
            if (step == steps.end()) throw std::runtime_error("Error getting 663 label offset");
            // Fractional-octave bands of these models always follow their own table, whatever
            // the band count.
            for (std::size_t i = 0; i < n; ++i)
                band(SpectrumLabel::label63(static_cast<int>(i) + step->second),
                     {v[i], v[i + n], v[i + 2 * n]});
        } else {
            const auto labels = fftLabels(required(spectrum->separation), n, 1);
            for (std::size_t i = 0; i < n; ++i) band(labels[i], {v[i], v[n + i], v[2 * n + i]});
        }
    } else if (deviceType == "619" || deviceType == "617") {
        if (isFFT) {
            if (m == 0) throw std::runtime_error("FFT spectrum without total");
            const auto labels = fftLabels(required(spectrum->separation), m - 1, 2);
            for (std::size_t i = 0; i + 1 < m; ++i) band(labels[i], {v[i]});
            band("Total", {v[m - 1]});
        } else if (spectrumType == "1/6 Octave" || spectrumType == "1/12 Octave") {
            if (m < 3) throw std::runtime_error("Fractional octave spectrum without totals");
            if (general == nullptr) throw std::runtime_error("Fractional octave spectrum without setup");
            const auto bandSetting = general->other.find("band");
            const bool fullband = bandSetting == general->other.end() || bandSetting->second == "Full";
            const int octave = spectrumType == "1/6 Octave" ? 6 : 12;
            for (std::size_t i = 0; i + 3 < m; ++i)
                band(SpectrumLabel::calculate19Label(static_cast<int>(i), octave, fullband), {v[i]});
            band("Total A", {v[m - 3]});
            band("Total C", {v[m - 2]});
            band("Total Z", {v[m - 1]});
        } else {
            byTable();
        }
    } else if (isVibrations) {
        throw std::runtime_error("Unsupported vibration spectrum");
    } else {
        byTable();
    }
    return out;
}

}  // namespace orva
