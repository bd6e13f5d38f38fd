/*
 * Builds measurement values from a made-up device setup and checks the names they give themselves,
 * then checks which letters each device model offers and which value each letter builds. The name
 * tests go through small factory functions, so one table can hold many classes that share only the
 * base type. The map tests ask the factory for a map by model and mode, look up a letter, and call
 * the constructor function found there. Names depend on the setup passed in, so the same class can
 * give different names from one test to the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "measurement/measurement_map.hpp"
#include "measurement/measurement_values.hpp"

namespace orva {
namespace {

using Make = std::function<std::unique_ptr<Value>(const GeneralPtr&, int)>;

template <class Kind>
Make make() {
    // The reading is a fixed "1", because the names under test come from the setup and the
    // profile, not from the reading.
    return [](const GeneralPtr& g, int p) { return std::unique_ptr<Value>(std::make_unique<Kind>("1", g, p)); };
}
// Rolling needs a fourth argument, the index into rollingtimes, so it does not fit make<Kind>().
// The index is captured by value because the returned function outlives this call.
Make rolling(int index) {
    return [index](const GeneralPtr& g, int p) {
        return std::unique_ptr<Value>(std::make_unique<Rolling>("1", g, p, index));
    };
}

// Profile 1 has filter, detector and peak filter entries, profile 3 only a zero LEQIntegration,
// and profile 2 nothing. The flag decides whether LEQIntegration[1] exists, so with false the
// names must cope with a missing entry rather than a zero one.
GeneralPtr setup(bool flag) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters[1] = "A";
    g->detectors[1] = "F";
    g->peakfilters[1] = "C";
    if (flag) g->LEQIntegration[1] = 1;
    g->LEQIntegration[3] = 0;
    // Times are in seconds and are picked by a zero-based index. 3661 = 3600 + 60 + 1 reads
    // "1h1m1s", 3600 drops its zero parts and reads "1h", and 0 has no duration text and reads
    // "N/A".
    g->rollingtimes = {900, 3600, 0, 5400, 3661};
    return g;
}

struct NameCase {
    const char* kind;
    Make build;
    int profile;
    bool flag;
    std::string name;
    std::string unit = "dB";
};

// Sound names join "L", a filter letter, a detector letter and a suffix, and a missing entry just
// drops its letter. Lmax takes the detector at once ("LAFmax"), while Leq, Sel and Rolling take it
// only with LEQIntegration set: "LAeq" becomes "LAFeq". LPeak reads peakfilters, hence "C" and not
// "A". Vibration kinds add X, Y or Z for profiles 1 to 3 and nothing outside that range; A8 and
// CExp never show an axis here.
TEST(ValueNames, SoundAndVibrationKindsNameThemselvesFromTheSetup) {
    const NameCase cases[] = {
        {"Leq", make<Leq>(), 1, false, "LAeq"},
        {"Leq", make<Leq>(), 1, true, "LAFeq"},
        {"Leq", make<Leq>(), 3, true, "Leq"},
        {"LPeak", make<LPeak>(), 1, true, "LCpeak"},
        {"Lmax", make<Lmax>(), 1, false, "LAFmax"},
        {"Lmin", make<Lmin>(), 1, false, "LAFmin"},
        {"Spl", make<Spl>(), 1, false, "LAF"},
        {"Sel", make<Sel>(), 1, false, "LAE"},
        {"Sel", make<Sel>(), 1, true, "LAFE"},
        {"Ltm3", make<Ltm3>(), 1, false, "Ltm3(P1)"},
        {"Ltm3", make<Ltm3>(), -1, false, "Ltm3(P-1)"},
        {"Ltm5", make<Ltm5>(), 1, false, "LAFTeq"},
        {"Rolling", rolling(0), 1, false, "LAeq,15m"},
        {"Rolling", rolling(0), 1, true, "LAFeq,15m"},
        {"Rolling", rolling(1), 1, false, "LAeq,1h"},
        {"Rolling", rolling(2), 1, false, "LAeq,N/A"},
        {"Rolling", rolling(3), 1, false, "LAeq,1h30m"},
        {"Rolling", rolling(4), 1, false, "LAeq,1h1m1s"},
        // A profile without setup entries.
        {"Leq", make<Leq>(), 2, false, "Leq"},
        {"LPeak", make<LPeak>(), 2, false, "Lpeak"},
        {"Lmax", make<Lmax>(), 2, false, "Lmax"},
        {"Spl", make<Spl>(), 2, false, "L"},
        {"Sel", make<Sel>(), 2, false, "LE"},
        {"Ltm5", make<Ltm5>(), 2, false, "LTeq"},
        {"Rolling", rolling(0), 2, false, "Leq,15m"},
        // Vibration kinds: base name plus axis.
        {"RMS", make<RMS>(), 1, false, "RMS X"},
        {"aw", make<aw>(), 2, false, "aw Y"},
        {"Peak", make<Peak>(), 2, false, "Peak Y"},
        {"Max", make<Max>(), 3, false, "Max Z"},
        {"P_P", make<P_P>(), 2, false, "P-P Y"},
        {"CRF", make<CRF>(), 1, false, "CRF X"},
        {"DF", make<DF>(), 1, false, "DF X", "Hz"},
        {"aren", make<aren>(), 1, false, "aren X"},
        {"VDVR", make<VDVR>(), 1, false, "VDVR X"},
        {"VDV", make<VDV>(), 3, false, "VDV Z"},
        {"msdv", make<msdv>(), 1, false, "msdv X"},
        {"PeakVector", make<PeakVector>(), 3, false, "Peak Vector Z"},
        {"awv", make<awv>(), 1, false, "awv X"},
        {"A8", make<A8>(), 3, false, "A8"},
        {"CExp", make<CExp>(), 2, false, "CExp"},
        {"RMS", make<RMS>(), 4, false, "RMS"},
        {"Peak", make<Peak>(), 0, false, "Peak"},
        {"RMS", make<RMS>(), -1, false, "RMS"},
    };
    for (const auto& c : cases) {
        const auto v = c.build(setup(c.flag), c.profile);
        EXPECT_EQ(v->name, c.name) << c.kind << " profile " << c.profile;
        EXPECT_EQ(v->unit, c.unit) << c.kind;
        EXPECT_TRUE(v->isProfileValue());
        // The clone is made through the base pointer and must carry the finished name, as it is
        // not given the setup again.
        EXPECT_EQ(v->clone()->name, c.name);
    }
    const aw a("95.2", setup(false), 1);
    // aw derives from RMS, so code that tests a value for RMS with dynamic_cast also catches aw.
    EXPECT_NE(dynamic_cast<const RMS*>(&a), nullptr);
}

// An index past the end of rollingtimes throws while the object is being built, unlike a stored
// time of 0, which builds and only shows "N/A" in the name. With two times, indexes 0 and 1 are
// valid and 2 is the first to fail.
TEST(ValueNames, RollingFailsWithoutItsRollingTime) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->rollingtimes = {900, 3600};
    try {
        Rolling("50", g, 1, 2);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no rolling time num 2");
    }
    EXPECT_THROW(Rolling("50", defaultGeneral(), 1, 0), std::out_of_range);
}

struct MapCase {
    std::string type;
    bool vibrations;
    std::string className;
    std::vector<std::string> letters;
};

// Letters are compared as ordered lists because the vibration request sends them in that same
// order, between "#2," and ",?;". A model may have its own map in one mode and the general one in
// the other: "663" gets DeviceMeasurementMap for sound but KX63VibrationsMap for vibration. An
// empty or unlisted type still gets a map.
TEST(MeasurementMaps, LettersByModelAndMode) {
    using L = std::vector<std::string>;
    const MapCase cases[] = {
        {"620", false, "KX20MeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}},
        {"611", false, "DeviceMeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}},
        {"", false, "DeviceMeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}},
        {"663", false, "DeviceMeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}},
        {"619", false, "KX19MeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"}},
        {"617", false, "KX17MeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"}},
        {"640", false, "KX40MeasurementMap", L{"P", "M", "N", "S", "R", "U", "Y", "Z", "o", "O"}},
        {"620", true, "KX20VibrationsMap", L{"R", "P", "M", "Q", "O", "t", "r", "f", "c", "s", "H", "F"}},
        {"663", true, "KX63VibrationsMap", L{"R", "P", "M", "Q", "O", "d", "F"}},
        {"664", true, "KX63VibrationsMap", L{"R", "P", "M", "Q", "O", "d", "F"}},
        {"617", true, "VibrationMeasurementMap", L{"R", "P", "M", "Q", "O"}},
        {"619", true, "VibrationMeasurementMap", L{"R", "P", "M", "Q", "O"}},
        {"640", true, "VibrationMeasurementMap", L{"R", "P", "M", "Q", "O"}},
    };
    for (const auto& c : cases) {
        const auto map = MeasurementMapFactory::create(c.type, c.vibrations);
        EXPECT_STREQ(map->className(), c.className.c_str()) << c.type;
        EXPECT_EQ(map->letters(), c.letters) << c.type;
    }
    // The vibration results requests the command set sends.
    EXPECT_EQ(MeasurementMapFactory::create("620", true)->vibrationRequest(), "#2,R,P,M,Q,O,t,r,f,c,s,H,F,?;");
    EXPECT_EQ(MeasurementMapFactory::create("663", true)->vibrationRequest(), "#2,R,P,M,Q,O,d,F,?;");
    EXPECT_EQ(MeasurementMapFactory::create("617", true)->vibrationRequest(), "#2,R,P,M,Q,O,?;");
}

// One letter can stand for different kinds: "R" builds aw on the 620 and RMS on the 663. Sound
// names come out without filter or detector letters, since only rollingtimes is filled. A lookup
// matches the whole key, so "RR" does not fall back to "R", and a letter without an entry gives a
// null pointer instead of a throw.
TEST(MeasurementMaps, EntriesBuildTheirKinds) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->rollingtimes = {900};
    struct Entry {
        std::string type;
        bool vibrations;
        std::string letter;
        std::string name;  // "" = no entry
    };
    const Entry entries[] = {
        {"620", true, "R", "aw X"},     {"620", true, "O", "awv X"}, {"620", true, "r", "aren X"},
        {"620", true, "f", "A8"},       {"620", true, "F", "CRF X"}, {"620", true, "s", "msdv X"},
        {"620", true, "H", "VDV X"},    {"663", true, "R", "RMS X"}, {"663", true, "d", "DF X"},
        {"617", false, "g", "Leq,15m"}, {"617", false, "G", ""},     {"640", false, "o", "Leq,15m"},
        {"640", false, "g", ""},        {"620", false, "s", ""},     {"620", false, "S", "L"},
        {"620", false, "", ""},         {"620", false, "RR", ""},    {"620", false, "P", "Lpeak"},
    };
    for (const auto& e : entries) {
        const auto map = MeasurementMapFactory::create(e.type, e.vibrations);
        const auto* ctor = (*map)[e.letter];
        if (e.name.empty()) {
            EXPECT_EQ(ctor, nullptr) << e.type << e.letter;
            continue;
        }
        // ASSERT leaves the test at this point, because the next statement would call through a
        // null pointer.
        ASSERT_NE(ctor, nullptr) << e.type << e.letter;
        EXPECT_EQ((*ctor)("1", g, 1)->name, e.name);
    }
    const auto kx17 = MeasurementMapFactory::create("617");
    // The lookup itself succeeds, as "h" is among the sound letters of the 617. The throw comes
    // from building the value, which wants a rolling time after the single one set above.
    EXPECT_THROW((*(*kx17)["h"])("1", g, 1), std::out_of_range);
}

}  // namespace
}  // namespace orva
