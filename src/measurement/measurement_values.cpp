/*
 * Builds the result values of a profile and their display names. The MeasurementValue constructor
 * copies the profile's weightings out of the shared setup record, and the constructor of each
 * concrete kind ends with finishName(), when the fields that construct_name() reads are filled.
 * Sound kinds compose their names from the weightings, vibration kinds from a fixed base name and
 * an axis. A setup without an entry for the profile is no error: the name just lacks that part.
 */
#include "measurement/measurement_values.hpp"

#include <stdexcept>

#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

// A profile missing from the table gives "", which simply vanishes when names are joined.
std::string entryOf(const std::map<int, std::string>& table, int profile) {
    const auto it = table.find(profile);
    return it == table.end() ? std::string() : it->second;
}

}  // namespace

GeneralPtr defaultGeneral() { return std::make_shared<const MeasurementGeneral>(); }

// A null setup is replaced by a default record, so the body and the derived kinds can dereference
// general unchecked.
MeasurementValue::MeasurementValue(const RawValue& raw, GeneralPtr g, int p, std::string unitText)
    : Value(raw, std::move(unitText)), general(g ? std::move(g) : defaultGeneral()), profile(p) {
    filtr = entryOf(general->filters, profile);
    detector = entryOf(general->detectors, profile);
    filtrpeak = entryOf(general->peakfilters, profile);
}

// Decides whether the detector appears in integrated names: with filter "A" and detector "F", Leq
// is "LAFeq" when the flag is set and "LAeq" when it is zero or missing.
bool MeasurementValue::leqFlag() const {
    const auto it = general->LEQIntegration.find(profile);
    return it != general->LEQIntegration.end() && it->second != 0;
}

// finishName() sits in the concrete constructor because a virtual call made while a base is being
// constructed would not reach the kind's own construct_name().
#define ORVA_SOUND_CTOR(Kind)                                                   \
    Kind::Kind(const RawValue& raw, GeneralPtr general, int profile)            \
        : ValueKind<Kind, MeasurementValue>(raw, std::move(general), profile) { \
        finishName();                                                           \
    }

ORVA_SOUND_CTOR(Leq)
ORVA_SOUND_CTOR(LPeak)
ORVA_SOUND_CTOR(Lmax)
ORVA_SOUND_CTOR(Lmin)
ORVA_SOUND_CTOR(Spl)
ORVA_SOUND_CTOR(Sel)
ORVA_SOUND_CTOR(Ltm3)
ORVA_SOUND_CTOR(Ltm5)
#undef ORVA_SOUND_CTOR

std::string Leq::construct_name() const { return "L" + filtr + (leqFlag() ? detector : "") + "eq"; }
// Uses the peak weighting, which is set apart from the profile's filter: "C" gives "LCpeak".
std::string LPeak::construct_name() const { return "L" + filtrpeak + "peak"; }
std::string Lmax::construct_name() const { return "L" + filtr + detector + "max"; }
std::string Lmin::construct_name() const { return "L" + filtr + detector + "min"; }
std::string Spl::construct_name() const { return "L" + filtr + detector; }
std::string Sel::construct_name() const { return "L" + filtr + (leqFlag() ? detector : "") + "E"; }
// Named by profile number, not by weightings: profile 2 gives "Ltm3(P2)".
std::string Ltm3::construct_name() const { return "Ltm3(P" + std::to_string(profile) + ")"; }
std::string Ltm5::construct_name() const { return "L" + filtr + detector + "Teq"; }

Rolling::Rolling(const RawValue& raw, GeneralPtr general, int profile, int index)
    : ValueKind<Rolling, MeasurementValue>(raw, std::move(general), profile), rollingNum(index) {
    // The parameter general has been moved from by now, so the member must be read through this->.
    const auto& times = this->general->rollingtimes;
    // Valid indexes run from 0 to times.size() - 1; with an empty list every index throws and no
    // value is created.
    if (rollingNum < 0 || static_cast<std::size_t>(rollingNum) >= times.size())
        throw std::out_of_range("no rolling time num " + std::to_string(rollingNum));
    // Must precede finishName(), since construct_name() appends rtime.
    rtime = rollingTimeText(times[static_cast<std::size_t>(rollingNum)]);
    finishName();
}

std::string Rolling::construct_name() const { return "L" + filtr + (leqFlag() ? detector : "") + "eq," + rtime; }

// Parts that are zero are left out, so 3605 gives "1h5s". A negative time matches no branch and
// gives "N/A" like 0.
std::string Rolling::rollingTimeText(long long t) {
    std::string out;
    if (t >= 3600) {
        out += std::to_string(t / 3600) + "h";
        t %= 3600;
    }
    if (t >= 60) {
        out += std::to_string(t / 60) + "m";
        t %= 60;
    }
    if (t > 0) out += std::to_string(t) + "s";
    return out.empty() ? "N/A" : out;
}

VibrationValue::VibrationValue(const RawValue& raw, GeneralPtr general, int profile, std::string baseName,
                               std::string unitText)
    : MeasurementValue(raw, std::move(general), profile, std::move(unitText)), _name(std::move(baseName)) {}

// Profiles beyond the three axes, and the default -1, get no suffix.
std::string VibrationValue::axisSuffix(int profile) {
    switch (profile) {
        case 1:
            return " X";
        case 2:
            return " Y";
        case 3:
            return " Z";
        default:
            return "";
    }
}

std::string VibrationValue::construct_name() const { return _name + axisSuffix(profile); }

// The variadic part carries the base name and, where given, a unit; DF passes "Hz", the others
// fall back to "dB".
#define ORVA_VIBRATION_CTOR(Kind, Base, ...)                                     \
    Kind::Kind(const RawValue& raw, GeneralPtr general, int profile)             \
        : ValueKind<Kind, Base>(raw, std::move(general), profile, __VA_ARGS__) { \
        finishName();                                                            \
    }

ORVA_VIBRATION_CTOR(RMS, VibrationValue, "RMS")
ORVA_VIBRATION_CTOR(Peak, VibrationValue, "Peak")
ORVA_VIBRATION_CTOR(Max, VibrationValue, "Max")
ORVA_VIBRATION_CTOR(P_P, VibrationValue, "P-P")
ORVA_VIBRATION_CTOR(CRF, VibrationValue, "CRF")
ORVA_VIBRATION_CTOR(DF, VibrationValue, "DF", "Hz")
ORVA_VIBRATION_CTOR(aren, VibrationValue, "aren")
ORVA_VIBRATION_CTOR(VDVR, VibrationValue, "VDVR")
ORVA_VIBRATION_CTOR(VDV, VibrationValue, "VDV")
ORVA_VIBRATION_CTOR(msdv, VibrationValue, "msdv")
ORVA_VIBRATION_CTOR(PeakVector, VibrationValue, "Peak Vector")
ORVA_VIBRATION_CTOR(awv, VibrationValue, "awv")
ORVA_VIBRATION_CTOR(A8, VibrationValue, "A8")
ORVA_VIBRATION_CTOR(CExp, VibrationValue, "CExp")
#undef ORVA_VIBRATION_CTOR

aw::aw(const RawValue& raw, GeneralPtr general, int profile) : ValueKind<aw, RMS>(raw, std::move(general), profile) {
    // The RMS constructor has already named the value as an RMS; naming it again here lets aw's
    // own construct_name() take effect.
    finishName();
}

void RMS::calculateValue() { UnitConverter::convert(*this, kUnitVelocity); }

// Spells out "aw" because _name still holds the "RMS" passed on by the base constructor.
std::string aw::construct_name() const { return "aw" + axisSuffix(profile); }
std::string A8::construct_name() const { return _name; }
std::string CExp::construct_name() const { return _name; }

}  // namespace orva
