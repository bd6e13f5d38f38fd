#pragma once
// What a simulated meter's measurement setup holds, and the setup bytes it keeps it in.
//
// Setup bytes (the meter's setup record, without the 32-byte file header of a setup file):
//   0-1    layout mark 'K', 'S'
//   2-25   the setup's name, zero padded           (file bytes 34-57)
//   32-33  device code, 16-bit little-endian       (file bytes 64-65)
//   36-547 the settings as text "key=value;...", zero padded
//   548-   the meter's other parameters, seeded filler up to the model's setup length
// A meter reads its settings back from such bytes when it loads a setup; bytes of another
// layout are kept and given back unchanged, and the meter measures on as before.
// Test code: never installed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/bytes.hpp"

namespace orva::sim {

// One sound measurement profile by the meter's codes: weighting ("F" item: 1 Z, 2 A, 3 C, 5 B,
// 6 LF), detector ("C" item: 0 I, 1 F, 2 S) and peak weighting ("J" item, codes as weighting).
struct SimProfile {
    char weighting = '2';
    char detector = '1';
    char peak = '3';
    bool operator==(const SimProfile&) const = default;
};

struct SimSettings {
    std::string integrationPeriod = "10m";     // "#1,D?;" and the "D" item
    std::string spectrumType = "3";            // "#1,M?;" code: 2 octave, 3 third, 6 FFT, 15, 16, 102
    char spectrumFilter = '2';                 // "f" item: weighting of the spectrum
    std::vector<SimProfile> profiles;          // sound profiles 1..N; none on vibration meters
    int leqIntegration = 0;                    // "L" item: non-zero puts the detector into Leq names
    std::vector<int> rollingTimes{900, 3600};  // seconds
    int referenceLevel = 1;                    // "Xa" item
    bool audioBand = false;                    // "A" item of the KX19: 1 audio range, 0 full range
    bool vibrationMode = false;                // KX17, KX19: "#1,Z?;"
    double fftSpan = 20000;                    // Hz covered by the FFT lines
    int fftLines = 1600;
    double lowestBand = 0.8;  // KX63, KX64 fractional spectrum: its first band in Hz
    bool operator==(const SimSettings&) const = default;

    // The line spacing of an FFT spectrum.
    double fftSeparation() const { return fftSpan / fftLines; }
    bool isFFT() const { return spectrumType == "6"; }
};

namespace setup_layout {
inline constexpr std::size_t kNameOffset = 2;
inline constexpr std::size_t kNameSize = 24;
inline constexpr std::size_t kCodeOffset = 32;
inline constexpr std::size_t kSettingsOffset = 36;
inline constexpr std::size_t kSettingsSize = 512;
inline constexpr std::size_t kMinimumSize = kSettingsOffset + kSettingsSize;
inline constexpr std::size_t kFileHeaderSize = 32;
}  // namespace setup_layout

// The setup record of `settings` under `name` for a meter of `deviceCode`, `length` bytes long
// (at least the layout's minimum, rounded up to an even count so uploads keep it byte for byte).
Bytes encodeSetup(const SimSettings& settings, const std::string& name, std::uint16_t deviceCode, std::size_t length,
                  std::uint64_t seed);
// The settings a setup record carries; none for bytes of another layout.
std::optional<SimSettings> decodeSetup(const Bytes& setup);
// The name at bytes 2.. of a setup record, up to its first zero byte.
std::string setupName(const Bytes& setup);

// A setup record as a setup file (the maker's 32-byte header first), and back.
Bytes setupFileOf(const Bytes& setup);
// The record inside a setup file; a record without a file header is returned as it is.
Bytes setupRecordOf(const Bytes& file);

// The "key=value;..." text of the settings, and back (unknown keys are ignored).
std::string settingsText(const SimSettings& settings);
std::optional<SimSettings> parseSettingsText(const std::string& text);

}  // namespace orva::sim
