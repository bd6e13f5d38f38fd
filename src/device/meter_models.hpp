#pragma once
// The meter models: one row per type code with everything the service decides by model. Every
// place that treats models differently asks the row; no other code compares type codes.
// Data only, so measurement/ and remote/ include it without the command sets.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

enum class MeterFamily { sound, vibration, fft };
enum class CommandSet { base, kx11, kx13, kx17, kx19, kx20, kx24, kx40, kx53, kx63, kx64 };
enum class CloudHost { none, main, second };
// Which result code-letter map a model reads in sound and in vibration mode.
enum class SoundLetters { standard, kx17, kx19, kx20, kx40 };
enum class VibrationLetters { standard, kx20, kx63 };
// How the setup record is read beyond what all models share.
enum class SetupReading { common, kx19, kx24 };
enum class VibrationUnit { velocity, acceleration };
// How a spectrum's levels are split and labelled.
enum class SpectrumKind { bands, fftWithTotal, kx20Axes, kx63Axes };
// Which label tables serve a band count that no size table holds.
enum class BandLabels { none, kx20, kx63 };

struct MeterModel {
    std::string_view typeCode{};  // as "#1,U?;" gives it; empty in the row for unlisted codes
    std::string_view name{};      // "KX17", for logs; the display name comes from the subtype map
    MeterFamily family = MeterFamily::sound;
    bool vibrationMode = false;  // a sound meter that also measures vibration
    int axes = 1;                // channels of a vibration measurement
    CommandSet commandSet = CommandSet::base;
    CloudHost cloud = CloudHost::main;
    std::string_view cloudKeyword = "SN";  // of the cloud's identity requests "#7,SN..."
    SoundLetters soundLetters = SoundLetters::standard;
    VibrationLetters vibrationLetters = VibrationLetters::standard;
    SetupReading setup = SetupReading::common;
    bool filterNamesPeak = false;  // the "F" setting names the peak filter as well
    VibrationUnit vibrationUnit = VibrationUnit::velocity;
    SpectrumKind spectrum = SpectrumKind::bands;
    BandLabels bandLabels = BandLabels::none;
    // Its band labels also serve longer type codes that begin with its own.
    bool bandLabelsByPrefix = false;
    bool fftResultLabel = false;                       // a vibration FFT spectrum is labelled "FFT", else "RMS"
    std::string_view olderSetupCode{};                 // a setup file of this code also fits; empty: none
    std::span<const std::string_view> dockSubtypes{};  // subtypes that make it a docking station
};

// The listed models, then the row for unlisted codes.
std::span<const MeterModel> meterModels();
// The row of the type code (exact text); the unlisted row for any other code.
const MeterModel& meterModel(std::string_view typeCode);
// The row whose band labels serve the type code: its own, or one that serves it by prefix.
const MeterModel& bandLabelModel(std::string_view typeCode);

bool isDockSubtype(const MeterModel& model, std::string_view subtype);

// The device codes of the setup files a meter of this type code takes: its own code, then its
// model's older one. The gateway's check and the pages' offer of copy targets both read it.
std::vector<std::string> acceptedSetupCodes(std::string_view typeCode);

}  // namespace orva
