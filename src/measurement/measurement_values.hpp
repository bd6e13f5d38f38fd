#pragma once
// Result values of one measurement profile: the sound kinds (LAFmax, LCpeak, LAeq,15m) and the
// vibration kinds (RMS X, Peak Vector Z). Each names itself from its profile's setup.

#include <memory>
#include <string>

#include "measurement/measurement_general.hpp"
#include "measurement/value.hpp"

namespace orva {

class MeasurementValue : public Value {
public:
    GeneralPtr general;     // the setup record of the measurement, shared by its values
    std::string filtr;      // the profile's frequency weighting, "" when the setup has none
    std::string detector;   // the profile's time weighting
    std::string filtrpeak;  // the profile's peak weighting
    int profile = -1;

    bool isProfileValue() const override { return true; }

protected:
    MeasurementValue(const RawValue& raw, GeneralPtr general, int profile, std::string unitText = "dB");
    // The profile's Leq integration flag: present and non-zero.
    bool leqFlag() const;
};

// A fresh setup record with all defaults, for values built without one.
GeneralPtr defaultGeneral();

#define ORVA_PROFILE_KIND(Kind, Base)                                                                      \
    class Kind : public ValueKind<Kind, Base> {                                                            \
    public:                                                                                                \
        explicit Kind(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1); \
        std::string construct_name() const override;                                                       \
    }

ORVA_PROFILE_KIND(Leq, MeasurementValue);
ORVA_PROFILE_KIND(LPeak, MeasurementValue);
ORVA_PROFILE_KIND(Lmax, MeasurementValue);
ORVA_PROFILE_KIND(Lmin, MeasurementValue);
ORVA_PROFILE_KIND(Spl, MeasurementValue);
ORVA_PROFILE_KIND(Sel, MeasurementValue);
ORVA_PROFILE_KIND(Ltm3, MeasurementValue);
ORVA_PROFILE_KIND(Ltm5, MeasurementValue);

// Rolling Leq: named by the rolling time that `rollingNum` selects from the setup's rollingtimes.
// Throws std::out_of_range "no rolling time num k" when the setup has no such rolling time.
class Rolling : public ValueKind<Rolling, MeasurementValue> {
public:
    Rolling(const RawValue& raw, GeneralPtr general, int profile, int rollingNum);
    int rollingNum = 0;
    std::string rtime;  // "15m", "1h30m", or "N/A" for a time of 0
    std::string construct_name() const override;

    // 900 -> "15m", 5400 -> "1h30m", 3661 -> "1h1m1s", 0 -> "N/A".
    static std::string rollingTimeText(long long seconds);
};

// Base of the vibration kinds: the base name plus the axis of the profile (1 X, 2 Y, 3 Z).
class VibrationValue : public MeasurementValue {
public:
    std::string _name;
    std::string construct_name() const override;
    static std::string axisSuffix(int profile);

protected:
    VibrationValue(const RawValue& raw, GeneralPtr general, int profile, std::string baseName,
                   std::string unitText = "dB");
};

#define ORVA_VIBRATION_KIND(Kind, Base)                                                                    \
    class Kind : public ValueKind<Kind, Base> {                                                            \
    public:                                                                                                \
        explicit Kind(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1); \
    }

// RMS converts itself to "mm/s" with calculateValue(); call it on a copy only.
class RMS : public ValueKind<RMS, VibrationValue> {
public:
    explicit RMS(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1);
    void calculateValue();
};
ORVA_VIBRATION_KIND(Peak, VibrationValue);
ORVA_VIBRATION_KIND(Max, VibrationValue);
ORVA_VIBRATION_KIND(P_P, VibrationValue);
// The crest factor, peak over RMS in dB: a ratio, never converted to "mm/s" or "m/s²".
class CRF : public ValueKind<CRF, VibrationValue> {
public:
    explicit CRF(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1);
    bool isRatio() const override { return true; }
};
ORVA_VIBRATION_KIND(DF, VibrationValue);  // in "Hz"
ORVA_VIBRATION_KIND(aren, VibrationValue);
ORVA_VIBRATION_KIND(VDVR, VibrationValue);
ORVA_VIBRATION_KIND(VDV, VibrationValue);
ORVA_VIBRATION_KIND(msdv, VibrationValue);
ORVA_VIBRATION_KIND(PeakVector, VibrationValue);
ORVA_VIBRATION_KIND(awv, VibrationValue);

// aw is an RMS that names itself "aw".
class aw : public ValueKind<aw, RMS> {
public:
    explicit aw(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1);
    std::string construct_name() const override;
};

// A8 and CExp carry no axis.
class A8 : public ValueKind<A8, VibrationValue> {
public:
    explicit A8(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1);
    std::string construct_name() const override;
};
class CExp : public ValueKind<CExp, VibrationValue> {
public:
    explicit CExp(const RawValue& raw = "?", GeneralPtr general = defaultGeneral(), int profile = -1);
    std::string construct_name() const override;
};

#undef ORVA_PROFILE_KIND
#undef ORVA_VIBRATION_KIND

}  // namespace orva
