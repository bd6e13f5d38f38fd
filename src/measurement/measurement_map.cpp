/*
 * Decides which value kind each result letter builds, and with it which letters a vibration
 * request asks for. The map classes fill their tables in their constructors: a base class sets the
 * common letters, then a model's class replaces, removes or appends entries. The factory finds the
 * model by its type code, picks the sound or vibration map from function-local statics and hands
 * out a reference or a copy. Table order matters for vibration, because the request lists the
 * letters in that order.
 */
#include "measurement/measurement_map.hpp"

#include <algorithm>

#include "device/meter_models.hpp"
#include "measurement/measurement_values.hpp"

namespace orva {
namespace {

template <class Kind>
ValueConstructor kind() {
    // One allocation for the value and its count: a parse makes dozens of them.
    return [](const std::string& text, const GeneralPtr& general, int profile) {
        return std::shared_ptr<Value>(std::make_shared<Kind>(RawValue(text), general, profile));
    };
}

// The record's text doesn't say which rolling result it is, only its letter does, so the index is
// captured here by value and passed on with each call.
ValueConstructor rolling(int index) {
    return [index](const std::string& text, const GeneralPtr& general, int profile) {
        return std::shared_ptr<Value>(std::make_shared<Rolling>(RawValue(text), general, profile, index));
    };
}

// Sound letters shared by every model; the models differ in their rolling letters.
class DeviceMeasurementMap : public MeasurementMap {
public:
    explicit DeviceMeasurementMap(const char* name = "DeviceMeasurementMap") : MeasurementMap(name) {
        set('P', kind<LPeak>());
        set('M', kind<Lmax>());
        set('N', kind<Lmin>());
        set('S', kind<Spl>());
        set('R', kind<Leq>());
        set('U', kind<Sel>());
        set('Y', kind<Ltm3>());
        set('Z', kind<Ltm5>());
        set('g', rolling(0));
        set('G', rolling(1));
    }
};

// Has the same letters as its base; only the class name differs.
class KX20MeasurementMap : public DeviceMeasurementMap {
public:
    KX20MeasurementMap() : DeviceMeasurementMap("KX20MeasurementMap") {}
};

class KX19MeasurementMap : public DeviceMeasurementMap {
public:
    KX19MeasurementMap() : DeviceMeasurementMap("KX19MeasurementMap") {
        remove('G');
        set('h', rolling(1));
    }
};

class KX17MeasurementMap : public DeviceMeasurementMap {
public:
    // Appending "h" before "G" goes gives the same table as the KX19 steps: the gap closes and "h"
    // ends up right after "g".
    KX17MeasurementMap() : DeviceMeasurementMap("KX17MeasurementMap") {
        set('h', rolling(1));
        remove('G');
    }
};

// The KX40 request asks for "o" and "O": "O" carries its second rolling result.
class KX40MeasurementMap : public DeviceMeasurementMap {
public:
    KX40MeasurementMap() : DeviceMeasurementMap("KX40MeasurementMap") {
        set('o', rolling(0));
        set('O', rolling(1));
        remove('g');
        remove('G');
    }
};

// The order of these calls is the order of the letters in the request, so moving a line changes
// what is sent to the meter.
class VibrationMeasurementMap : public MeasurementMap {
public:
    explicit VibrationMeasurementMap(const char* name = "VibrationMeasurementMap") : MeasurementMap(name) {
        set('R', kind<RMS>());
        set('P', kind<Peak>());
        set('M', kind<Max>());
        set('Q', kind<P_P>());
        set('O', kind<PeakVector>());
    }
};

// Setting "R" and "O" again swaps their kinds but not their places, and the new letters follow, so
// the request becomes "#2,R,P,M,Q,O,t,r,f,c,s,H,F,?;".
class KX20VibrationsMap : public VibrationMeasurementMap {
public:
    KX20VibrationsMap() : VibrationMeasurementMap("KX20VibrationsMap") {
        set('R', kind<aw>());
        set('O', kind<awv>());
        set('t', kind<VDVR>());
        set('r', kind<aren>());
        set('f', kind<A8>());
        set('c', kind<CExp>());
        set('s', kind<msdv>());
        set('H', kind<VDV>());
        set('F', kind<CRF>());
    }
};

class KX63VibrationsMap : public VibrationMeasurementMap {
public:
    KX63VibrationsMap() : VibrationMeasurementMap("KX63VibrationsMap") {
        set('d', kind<DF>());
        set('F', kind<CRF>());
    }
};

}  // namespace

// The pointer leads into this map's own table, so it holds only while the map lives and set and
// remove are not called.
const ValueConstructor* MeasurementMap::operator[](std::string_view letter) const {
    if (letter.size() != 1) return nullptr;
    for (const auto& [key, make] : map_)
        if (key == letter.front()) return &make;
    return nullptr;
}

std::vector<std::string> MeasurementMap::letters() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.emplace_back(1, entry.first);
    return out;
}

std::string MeasurementMap::vibrationRequest() const {
    std::string out = "#2,";
    for (const auto& entry : map_) {
        out += entry.first;
        out += ',';
    }
    return out + "?;";
}

void MeasurementMap::set(char letter, ValueConstructor make) {
    for (auto& entry : map_) {
        if (entry.first == letter) {
            entry.second = std::move(make);
            return;
        }
    }
    map_.emplace_back(letter, std::move(make));
}

// Removing a letter that is absent changes nothing; the other letters keep their order.
void MeasurementMap::remove(char letter) {
    std::erase_if(map_, [letter](const auto& entry) { return entry.first == letter; });
}

namespace {

// The maps never change: each is made once, on first use.
const MeasurementMap& soundMap(SoundLetters letters) {
    // The first call builds all five, whichever is asked for. C++ initialises local statics once
    // even when threads race, and later calls only read them.
    static const DeviceMeasurementMap standard;
    static const KX17MeasurementMap kx17;
    static const KX19MeasurementMap kx19;
    static const KX20MeasurementMap kx20;
    static const KX40MeasurementMap kx40;
    switch (letters) {
        case SoundLetters::standard:
            break;
        case SoundLetters::kx17:
            return kx17;
        case SoundLetters::kx19:
            return kx19;
        case SoundLetters::kx20:
            return kx20;
        case SoundLetters::kx40:
            return kx40;
    }
    return standard;
}

const MeasurementMap& vibrationMap(VibrationLetters letters) {
    static const VibrationMeasurementMap standard;
    static const KX20VibrationsMap kx20;
    static const KX63VibrationsMap kx63;
    switch (letters) {
        case VibrationLetters::standard:
            break;
        case VibrationLetters::kx20:
            return kx20;
        case VibrationLetters::kx63:
            return kx63;
    }
    return standard;
}

}  // namespace

// Copies just the MeasurementMap part of the shared map. Nothing is lost, because the derived
// classes add no fields and differ only in what their constructors put in the table.
std::unique_ptr<MeasurementMap> MeasurementMapFactory::create(const std::string& deviceType, bool vibrations) {
    return std::make_unique<MeasurementMap>(shared(deviceType, vibrations));
}

const MeasurementMap& MeasurementMapFactory::shared(const std::string& deviceType, bool vibrations) {
    const MeterModel& model = meterModel(deviceType);
    return vibrations ? vibrationMap(model.vibrationLetters) : soundMap(model.soundLetters);
}

}  // namespace orva
