#pragma once
// What a simulated meter is: its model (a row of the model table), its identity, its setup and
// the faults it shows. `SimModel::preset(type, serial)` gives a meter that answers as that
// model's meter does; `SimModel::base()` (and a default-made SimModel) is a scripted meter with
// fixed answers, for tests of the link itself. Test code: never installed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/bytes.hpp"
#include "sim/sim_setup.hpp"

namespace orva::sim {

enum class SimMeterKind { sound, soundAndVibration, vibration, dosimeter };
// The entries after the bands: none, "Total A/C/Z", or the three band-limited totals of a
// human-vibration meter (Wf, Wd, Wm).
enum class SimTotals { none, weighted, bandLimited };

// A fractional-octave range: the nominal frequency of its first band and its number of bands.
struct SimBandRange {
    double firstHz = 0;
    int bands = 0;
};

// One row of the model table: what a model answers and the setup it comes with.
struct SimModelRow {
    std::string type;  // type code, as "#1,U?;" gives it
    std::string name;  // "KX17"
    SimMeterKind kind = SimMeterKind::sound;
    std::string firmware;
    std::string deviceName;    // "#7,UN;"
    long long memorySize = 0;  // "#7,NS;" count
    std::string spectrumCommand = "#3,A?;";
    SimBandRange octave;  // its 1/1-octave spectrum
    SimBandRange third;   // its 1/3-octave spectrum
    SimTotals totals = SimTotals::weighted;
    int axes = 1;          // spectrum and result channels of a vibration measurement
    SimSettings settings;  // the setup it comes with
    std::size_t setupLength = 2048;
    // Model commands and their reply templates: "{r0}" "{r1}" rolling times in seconds,
    // "{r0m}" the first in minutes with "m", "{Z}" vibration mode ("0" vibration), "{span}" and
    // "{lines}" the FFT keys of the KX17, "{FR}" the separation, "{CC}" the FFT flag.
    std::vector<std::pair<std::string, std::string>> queries;
};

// The rows, one per model, and the row of a type code (a generic sound meter for any other).
const std::vector<SimModelRow>& simModelTable();
const SimModelRow& simModelRow(const std::string& type);

struct SimModel {
    const SimModelRow* row = &simModelRow("");
    std::string serial = "12345";
    std::string type = "657";
    std::string subtype = "1";
    std::string firmware = "1.02";
    std::string deviceName = "Meter";
    long long memorySize = 2048;
    long long freeMemory = 1024;
    std::string battery = "85,1";
    bool running = false;
    std::string spectrumCommand = "#3,A?;";
    std::uint8_t spectrumMarker = 0x01;

    // The setup: what it measures, its name and length; the seed moves the values.
    SimSettings settings;
    std::string setupName = "SETTINGS";
    std::size_t setupLength = 2048;
    std::optional<std::uint64_t> seed;  // none: from the serial
    // The active setup record; empty: made from `settings` when the meter is created.
    Bytes setup = Bytes(100, 0x11);

    // Fixed answers that replace the generated ones (a scripted meter); none: generated.
    std::optional<std::string> integrationPeriod = "10m";
    std::optional<std::string> spectrumType = "3";
    std::optional<std::vector<std::int16_t>> spectrum = std::vector<std::int16_t>{1000, -1000, 2550};
    std::optional<std::string> results = "#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,g0,G0;";
    std::optional<std::string> averaged = "#2,a,1,M44.0,R49.0,P59.0,N,S1,U0,Y0,Z0;";
    std::optional<std::string> vibrations = "#2,1,R0.10,P0.20,M0.30,Q0.40,O0.50;";
    std::optional<std::string> general = "#1,D10m,M3,W1.02;";
    std::optional<std::string> clock = "#7,RT,10,30,20,17,5,2024;";
    // Fixed answers of any command, by exact command text; they win over everything else.
    std::map<std::string, std::string> extra;

    // Timing and faults, from plug-in on.
    std::chrono::milliseconds answerDelay{0};  // every answer comes that late
    std::optional<int> answersBeforeSilence;   // none: never silent; 0: silent from the start
    int busyAnswers = 0;                       // group "D" requests answered "#D,!;"; < 0: all
    Bytes junk;                                // queued at plug-in, as if left from before
    int unplugAfterPackets = -1;               // gone after that many reply packets; < 0: never
    bool unplugInLongReply = false;            // gone inside the first reply of several packets

    std::uint64_t effectiveSeed() const;
    bool vibrationMeasurement() const;

    // The model's own meter: generated answers from the model table and its setup.
    static SimModel preset(const std::string& type, std::string serial);
    static SimModel base(std::string serial = "12345", std::string type = "657");
    static SimModel kx11(std::string serial = "11111", std::string subtype = "1");
    static SimModel kx13(std::string serial = "13131");
    static SimModel kx17(std::string serial = "12345");
    static SimModel kx19(std::string serial = "19191");
    static SimModel kx24(std::string serial = "24242");
    static SimModel kx40(std::string serial = "40404");
    static SimModel kx53(std::string serial = "53535");
    static SimModel kx63(std::string serial = "63636");
    static SimModel kx64(std::string serial = "64646");
    static SimModel kx20(std::string serial = "20202");
};

}  // namespace orva::sim
