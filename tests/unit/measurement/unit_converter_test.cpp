/*
 * Turns dB levels into acceleration or velocity units and back, and checks the number, its JSON
 * kind and the unit after each step. The table sends each level through one conversion. The next
 * test repeats conversions on one object, which works because a value keeps its first reading
 * beside the one it shows. The rest covers values that must not change, conversions that throw,
 * and values that start the conversion themselves.
 */
#include <gtest/gtest.h>

#include <utility>

#include "measurement/measurement_values.hpp"
#include "measurement/spectrum_value.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;
const std::string kAcc(kUnitAcceleration);
const std::string kVel(kUnitVelocity);

struct ConversionCase {
    RawValue level;
    std::string target;
    Json value;
    std::string unit;
};

// The expected numbers follow 10^((level - 120) / 20) for both units: 100 gives 10^-1 = 0.1, and
// 126.3 gives 10^0.315 = 2.0654, shown as 2.065 because two significant digits of the fraction are
// kept.
TEST(UnitConverter, ConversionTable) {
    const ConversionCase cases[] = {
        {120, kAcc, 1, kAcc},
        {120, kVel, 1, kVel},
        {120, "dB", 120.0, "dB"},
        {100, kAcc, 0.1, kAcc},
        {100, kVel, 0.1, kVel},
        {126, kAcc, 2.0, kAcc},
        {126.3, kAcc, 2.065, kAcc},
        {140.7, kAcc, 10.84, kAcc},
        {98.6, kAcc, 0.085, kAcc},
        {-10, kAcc, 0.00000032, kAcc},
        {0, kAcc, 0.000001, kAcc},
        {std::vector<double>{100, 120, 126}, kAcc, Json::array({0.1, 1, 2.0}), kAcc},
        // The acceleration unit with a plain "2", an empty target: nothing changes.
        {120, "m/s2", 120.0, "dB"},
        {120, "", 120.0, "dB"},
        {"?", "dB", "N/A", "dB"},
    };
    for (const auto& c : cases) {
        RMS v(c.level, defaultGeneral(), 1);
        UnitConverter::convert(v, c.target);
        EXPECT_EQ(v.get()["value"], c.value) << c.target << " " << v.toString();
        // JSON equality takes 1 and 1.0 as the same, so the kind is compared apart. Level 120
        // gives exactly 1, an integer; 126 gives 1.9953, which rounds to 2.0 and stays a float.
        EXPECT_EQ(v.get()["value"].is_number_integer(), c.value.is_number_integer()) << v.toString();
        EXPECT_EQ(v.unit, c.unit);
        EXPECT_EQ(v.name, "RMS X");
    }
}

TEST(UnitConverter, AlwaysStartsFromTheFirstReading) {
    RMS v("126.3", defaultGeneral(), 1);
    UnitConverter::convert(v, kVel);
    const Json once = v.get();
    // If the second call took the shown 2.065 as its level, it would give about 0.0000013 instead
    // of 2.065 again.
    UnitConverter::convert(v, kVel);
    EXPECT_EQ(v.get(), once);
    UnitConverter::convert(v, kAcc);
    RMS direct("126.3", defaultGeneral(), 1);
    UnitConverter::convert(direct, kAcc);
    EXPECT_EQ(v.get(), direct.get());
    // Neither a unit the converter does not know nor an empty optional resets the value: it stays
    // in the unit of the last conversion.
    UnitConverter::convert(v, "m/s2");
    EXPECT_EQ(v.unit, kAcc);
    UnitConverter::convert(v, std::optional<std::string>{});
    EXPECT_EQ(v.unit, kAcc);
    UnitConverter::convert(v, "dB");
    EXPECT_EQ(v.get()["value"], 126.3);
}

// A frequency keeps its "Hz"; a crest factor, a ratio in dB, keeps its dB: as a level of motion it
// read "0.000 m/s²".
TEST(UnitConverter, HertzAndRatiosNeverChangeAndFailuresLeaveTheValue) {
    DF df("12.5", defaultGeneral(), 1);
    CRF crf("9.4", defaultGeneral(), 3);
    const std::pair<Value*, Json> unchanged[] = {
        {&df, Json{{"name", "DF X"}, {"value", 12.5}, {"unit", "Hz"}}},
        {&crf, Json{{"name", "CRF Z"}, {"value", 9.4}, {"unit", "dB"}}},
    };
    for (const auto& [value, shown] : unchanged) {
        for (const auto* target : {"mm/s", "m/s\u00b2", "dB", "Hz"}) {
            UnitConverter::convert(*value, target);
            EXPECT_EQ(value->get(), shown) << target;
        }
    }
    RMS na("?", defaultGeneral(), 2);
    EXPECT_THROW(UnitConverter::convert(na, kVel), std::invalid_argument);
    EXPECT_EQ(na.get(), (Json{{"name", "RMS Y"}, {"value", "N/A"}, {"unit", "dB"}}));
    EXPECT_NO_THROW(UnitConverter::convert(na, "dB"));
    // 10 to the power (1e300 - 120) / 20 overflows a double; the unit must still be dB after the
    // throw.
    RMS huge(1e300, defaultGeneral(), 1);
    EXPECT_THROW(UnitConverter::convert(huge, kAcc), std::invalid_argument);
    EXPECT_EQ(huge.unit, "dB");
    // One unreadable level makes the whole band "N/A", which leaves no number to convert.
    SpectrumValueVibrations spoiled("1.0", std::vector<RawScalar>{100.0, std::string("x")});
    EXPECT_THROW(UnitConverter::convert(spoiled, kAcc), std::invalid_argument);
    EXPECT_EQ(spoiled.unit, "dB");
}

TEST(UnitConverter, ValuesThatConvertThemselves) {
    RMS rms("120", defaultGeneral(), 1);
    rms.calculateValue();
    EXPECT_EQ(rms.get(), (Json{{"name", "RMS X"}, {"value", 1}, {"unit", "mm/s"}}));
    SpectrumValueVibrations band("1.0", std::vector<double>{100, 120, 126});
    band.change_unit(kAcc);
    EXPECT_EQ(band.get()["value"], Json::array({0.1, 1, 2.0}));
    // Going back to dB gives the first levels exactly, not levels worked out from the rounded
    // list, where 2.0 would come back as 126.02.
    band.change_unit("dB");
    EXPECT_EQ(band.get()["value"], Json::array({100.0, 120.0, 126.0}));
}

}  // namespace
}  // namespace orva
