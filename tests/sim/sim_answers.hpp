#pragma once
// The answers a simulated meter makes from its model row, its setup and its seed: the setup
// answer "#1;", the model's own queries, the results of the letters asked, the spectrum and the
// clock. Values move with `step` (one step per answered poll while the meter measures).
// Test code: never installed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_model.hpp"

namespace orva::sim {

// The spectrum a meter sends for its setup.
struct SimSpectrumLayout {
    enum class Kind { none, bands, fft };
    Kind kind = Kind::none;
    std::vector<double> frequencies;  // band mid frequencies or FFT line frequencies, in Hz
    SimTotals totals = SimTotals::none;
    bool fftTotal = false;  // one total after the lines (KX17, KX19)
    int channels = 1;       // axes, one block after the other

    std::size_t valuesPerChannel() const;
    std::size_t values() const { return valuesPerChannel() * static_cast<std::size_t>(channels); }
};

SimSpectrumLayout spectrumLayout(const SimModel& model);

// "#1,...;": the items the setup parsers read (period, spectrum type and filter, Leq
// integration, per-profile weightings, reference level, KX19 band), the firmware last.
std::string generalAnswer(const SimModel& model);
// The reply of a model command of the model table, or none when `command` is none of them.
std::optional<std::string> modelQueryAnswer(const SimModel& model, const std::string& command);
// The reply to a results request "#2,<letters>;", "#2,a,<letters>;" or "#2,<letters>,?;":
// every letter asked, per profile (sound) or per axis (vibration).
std::string resultsAnswer(const SimModel& model, const std::string& command, std::uint64_t step);
// The spectrum levels in hundredths of a dB, in the order the meter sends them.
std::vector<std::int16_t> spectrumLevels(const SimModel& model, std::uint64_t step);
// "#7,RT,hh,mm,ss,dd,MM,yyyy;" of the current time (UTC).
std::string clockAnswer();
// Seconds of an integration period text ("10m" 600, "1h" 3600, "30s" 30); 0 when unreadable.
int periodSeconds(const std::string& period);

}  // namespace orva::sim
