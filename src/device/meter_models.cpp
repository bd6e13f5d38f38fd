/*
 * Holds the constant table of meter models and the lookups on it. meterModel() matches a type code
 * exactly and otherwise yields the last row, so callers get a usable row for any text, and the
 * other lookups build on that. The returned references and spans point into static data and stay
 * valid for the whole run.
 */
#include "device/meter_models.hpp"

#include <algorithm>
#include <array>

namespace orva {

namespace {

// The KX24 row keeps only a span of this array, so the array needs static storage and must be
// defined before the table.
constexpr std::array<std::string_view, 4> kKx24DockSubtypes{"3", "4", "10", "11"};

// clang-format off
constexpr std::array<MeterModel, 12> kModels{{
    {.typeCode = "611", .name = "KX11", .commandSet = CommandSet::kx11},
    {.typeCode = "613", .name = "KX13", .commandSet = CommandSet::kx13},
    {.typeCode = "617", .name = "KX17", .vibrationMode = true, .axes = 3, .commandSet = CommandSet::kx17,
     .soundLetters = SoundLetters::kx17, .filterNamesPeak = true, .vibrationUnit = VibrationUnit::acceleration,
     .spectrum = SpectrumKind::fftWithTotal},
    {.typeCode = "619", .name = "KX19", .vibrationMode = true, .axes = 3, .commandSet = CommandSet::kx19,
     .cloudKeyword = "KX", .soundLetters = SoundLetters::kx19, .setup = SetupReading::kx19,
     .filterNamesPeak = true, .vibrationUnit = VibrationUnit::acceleration, .spectrum = SpectrumKind::fftWithTotal,
     .olderSetupCode = "6161"},
    {.typeCode = "620", .name = "KX20", .family = MeterFamily::vibration, .axes = 3, .commandSet = CommandSet::kx20,
     .cloud = CloudHost::second, .soundLetters = SoundLetters::kx20, .vibrationLetters = VibrationLetters::kx20,
     .vibrationUnit = VibrationUnit::acceleration, .spectrum = SpectrumKind::kx20Axes,
     .bandLabels = BandLabels::kx20, .bandLabelsByPrefix = true},
    {.typeCode = "624", .name = "KX24", .commandSet = CommandSet::kx24, .cloud = CloudHost::second,
     .setup = SetupReading::kx24, .dockSubtypes = kKx24DockSubtypes},
    {.typeCode = "640", .name = "KX40", .commandSet = CommandSet::kx40, .cloud = CloudHost::none,
     .soundLetters = SoundLetters::kx40, .filterNamesPeak = true},
    {.typeCode = "653", .name = "KX53", .commandSet = CommandSet::kx53},
    // Known to the cloud's exceptions only: it speaks the base command set.
    {.typeCode = "657", .cloud = CloudHost::none},
    {.typeCode = "663", .name = "KX63", .family = MeterFamily::fft, .axes = 3, .commandSet = CommandSet::kx63,
     .cloud = CloudHost::none, .vibrationLetters = VibrationLetters::kx63, .spectrum = SpectrumKind::kx63Axes,
     .bandLabels = BandLabels::kx63, .fftResultLabel = true},
    {.typeCode = "664", .name = "KX64", .family = MeterFamily::fft, .axes = 3, .commandSet = CommandSet::kx64,
     .cloud = CloudHost::none, .vibrationLetters = VibrationLetters::kx63, .spectrum = SpectrumKind::kx63Axes,
     .bandLabels = BandLabels::kx63, .fftResultLabel = true},
    // Any other code: a sound meter on the base command set.
    {},
}};
// clang-format on

}  // namespace

std::span<const MeterModel> meterModels() { return kModels; }

const MeterModel& meterModel(std::string_view typeCode) {
    // The final row is held out of the search because it is the fallback; a new model therefore
    // has to be added before it, or it would become the answer for unknown codes.
    const auto listed = std::span(kModels).first(kModels.size() - 1);
    const auto it =
        std::find_if(listed.begin(), listed.end(), [&](const MeterModel& m) { return m.typeCode == typeCode; });
    return it != listed.end() ? *it : kModels.back();
}

const MeterModel& bandLabelModel(std::string_view typeCode) {
    const MeterModel& own = meterModel(typeCode);
    // A filled typeCode shows that the code is listed, and a listed model uses its own row even
    // when its labels are none.
    if (!own.typeCode.empty()) return own;
    // The code "6201" is not listed but begins with "620", so it gets the KX20 row; "6301" matches
    // no prefix and keeps the fallback row.
    for (const auto& m : kModels)
        if (m.bandLabelsByPrefix && typeCode.starts_with(m.typeCode)) return m;
    return own;
}

bool isDockSubtype(const MeterModel& model, std::string_view subtype) {
    // Subtypes are compared as text: "10" makes a 624 a dock, "010" does not. A model with no dock
    // subtypes has an empty span and gives false.
    return std::find(model.dockSubtypes.begin(), model.dockSubtypes.end(), subtype) != model.dockSubtypes.end();
}

std::vector<std::string> acceptedSetupCodes(std::string_view typeCode) {
    std::vector<std::string> codes{std::string(typeCode)};
    // "619" gives {"619", "6161"}, while "611" gives {"611"}. The meter's own code comes first in
    // the list.
    if (const auto older = meterModel(typeCode).olderSetupCode; !older.empty()) codes.emplace_back(older);
    return codes;
}

}  // namespace orva
