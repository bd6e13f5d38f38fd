/*
 * Checks how raw readings become stored values and how these are rendered, rounded, compared and
 * copied. A reading given to a constructor is parsed once into a number, a flag, a list or "not
 * available"; get() then renders it as JSON and toString() as text. Most tests use SpectrumValue
 * or Leq as a plain carrier for this shared behaviour. The last ones cover what the vibration
 * bands and weather values add to it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/measurement_values.hpp"
#include "measurement/meteo_values.hpp"
#include "measurement/spectrum_value.hpp"
#include "measurement/value.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;

struct ReadCase {
    RawValue raw;
    Json expected;  // the rendered "value"
};

// Text counts as a number only if all of it, apart from blanks around it, is one decimal number,
// so "45.3dB" and "0x10" become "N/A". Overflow as in "1e999" also becomes "N/A", while underflow
// as in "1e-400" becomes 0.0. A bool alone stays a bool but turns into 1.0 inside a list, and one
// bad item makes the whole list "N/A". An empty list stays a list.
TEST(ValueReading, RawValuesReadAsNumbersFlagsOrNotAvailable) {
    const ReadCase cases[] = {
        {"45.3", 45.3},
        {"  45.3 ", 45.3},
        {"-12", -12.0},
        {"+7.5e1", 75.0},
        {".5", 0.5},
        {"5.", 5.0},
        {5, 5.0},
        {"?", "N/A"},
        {"", "N/A"},
        {nullptr, "N/A"},
        {"N/A", "N/A"},
        {"45,3", "N/A"},
        {"45.3dB", "N/A"},
        {"+-5", "N/A"},
        {"0x10", "N/A"},
        // Non-finite numbers have no JSON form: they read as "N/A".
        {"nan", "N/A"},
        {"NaN", "N/A"},
        {"inf", "N/A"},
        {"-Infinity", "N/A"},
        {"1e999", "N/A"},
        {std::nan(""), "N/A"},
        {HUGE_VAL, "N/A"},
        {"1e-400", 0.0},
        {true, true},
        {std::vector<std::string>{"1.5", "2"}, Json::array({1.5, 2.0})},
        {std::vector<std::string>{"1.5", "x"}, "N/A"},
        {std::vector<std::string>{"1.5", "nan"}, "N/A"},
        {std::vector<RawScalar>{true, 2.0}, Json::array({1.0, 2.0})},
        {std::vector<double>{}, Json::array()},
    };
    for (const auto& c : cases) {
        const SpectrumValue v("band", c.raw);
        const Json rendered = v.get()["value"];
        EXPECT_EQ(rendered, c.expected) << rendered.dump();
        // 5 and 5.0 are equal as JSON, so it takes this line to show that an integer reading is
        // rendered as a float.
        EXPECT_EQ(rendered.is_number_float(), c.expected.is_number_float()) << rendered.dump();
        EXPECT_NO_THROW((void)Json(v.get()).dump());
    }
}

TEST(ValueReading, FirstValueAndUnitAreKeptAndGetKeepsKeyOrder) {
    const Leq v("54.2");
    EXPECT_EQ(v.value, v._originalValue);
    EXPECT_EQ(v.unit, "dB");
    EXPECT_EQ(v._originalUnit, "dB");
    // The order can be tested because ordered_json keeps keys as they were inserted; the default
    // nlohmann::json would sort them into name, unit, value.
    const Json j = v.get();
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "value", "unit"}));
    EXPECT_EQ(v.toString(), "Leq54.2dB");
    EXPECT_EQ(v["name"], Json("Leq"));
    EXPECT_EQ(v["unit"], Json("dB"));
    // Keys are matched with their case, and an unknown key gives an empty optional rather than a
    // throw.
    EXPECT_FALSE(v["Name"].has_value());
    EXPECT_FALSE(v["other"].has_value());
}

// Whole numbers keep their ".0", also inside lists. 0.0001 is still written out, while 0.00001 and
// 1e16 take an exponent of at least two digits.
TEST(ValueReading, TextFormWritesShortestNumbers) {
    EXPECT_EQ(SpectrumValue("a", 54.0).toString(), "a54.0dB");
    EXPECT_EQ(SpectrumValue("a", 0.00001).toString(), "a1e-05dB");
    EXPECT_EQ(SpectrumValue("a", 1e16).toString(), "a1e+16dB");
    EXPECT_EQ(SpectrumValue("a", 0.0001).toString(), "a0.0001dB");
    EXPECT_EQ(SpectrumValue("a", std::vector<double>{1.5, 2}).toString(), "a[1.5, 2.0]dB");
    EXPECT_EQ(SpectrumValue("a", "?").toString(), "aN/AdB");
}

struct RoundCase {
    double x;
    int sig;
    Json expected;
};

// The second argument counts significant digits of the fraction alone; the whole part is kept. For
// 100.04567 the fraction 0.04567 becomes 0.046, giving 100.046. An exact tie goes to the even
// digit (0.125 to 0.12), and 2.675 gives 2.67 because the nearest double lies just below it.
TEST(RoundSig, KeepsSignificantDigitsOfTheFraction) {
    const RoundCase cases[] = {
        {0.0, 2, 0},
        {-3.0, 2, -3},
        {1234.5678, 2, 1234.57},
        {100.04567, 2, 100.046},
        {0.000123456, 2, 0.00012},
        {0.0456, 2, 0.046},
        {-3.14159, 2, -3.14},
        {0.125, 2, 0.12},
        {2.675, 2, 2.67},
        {5.999999999, 2, 6.0},
        {7, 2, 7},
        {12.0, 2, 12},
        {1234.5678, 3, 1234.568},
        {0.3749, 3, 0.375},
    };
    for (const auto& c : cases) {
        const Json got = valueDataToJson(Value::round_sig(c.x, c.sig));
        EXPECT_EQ(got, c.expected) << c.x;
        // A number without a fraction becomes an integer (12.0 to 12), but 5.999999999 had a
        // fraction before rounding, so it becomes the float 6.0.
        EXPECT_EQ(got.is_number_integer(), c.expected.is_number_integer()) << c.x;
    }
    EXPECT_THROW(Value::round_sig(std::nan("")), std::invalid_argument);
    EXPECT_THROW(Value::round_sig(HUGE_VAL), std::invalid_argument);
    EXPECT_THROW(Value::round_sig(ValueData(NotAvailable{})), std::invalid_argument);
}

// Two values are equal by name as soon as one of them is a profile value; reading and profile
// number do not count, so 61.0 on profile 1 equals 62.0 on profile 2. Without a profile value, an
// object equals only itself, even beside a twin with the same name and reading. Comparing with a
// string goes by name for both sorts.
TEST(ValueEquality, ProfileValuesCompareByNameOthersByIdentity) {
    const auto general = std::make_shared<MeasurementGeneral>();
    const Leq p1("61.0", general, 1);
    const Leq p2("62.0", general, 2);
    EXPECT_TRUE(p1 == p2);
    // Values that compare equal must hash alike, or an unordered container would keep both or miss
    // one.
    EXPECT_EQ(ValueNameHash{}(p1), ValueNameHash{}(p2));
    EXPECT_TRUE(p1 == std::string_view("Leq"));
    const SpectrumValue band("Leq", 1.0);
    EXPECT_TRUE(band == p1);
    const SpectrumValue band2("Leq", 1.0);
    EXPECT_FALSE(band == band2);
    EXPECT_TRUE(band == band);
    const Pressure pa(1013.25);
    const Pressure pb(1013.25);
    EXPECT_FALSE(pa == pb);
    EXPECT_TRUE(pa == std::string_view("Pressure"));
    const A8 a1("1", general, 1);
    const A8 a3("1", general, 3);
    EXPECT_TRUE(a1 == a3);
}

// A vibration band is rendered as a list even for a single level, so 80.1 gives [80.1], whereas
// SpectrumValue leaves a single number bare. A bad level is not dropped from the list, which would
// shift the axes after it; the whole band reads "N/A".
TEST(SpectrumValues, VibrationBandsAreListsAndOneBadLevelSpoilsTheBand) {
    const SpectrumValue total("Total A", 63.4);
    EXPECT_EQ(total.get(), (Json{{"name", "Total A"}, {"value", 63.4}, {"unit", "dB"}}));
    const SpectrumValueVibrations three("12.5", std::vector<double>{80.1, 81.0, 79.5});
    EXPECT_EQ(three.get()["value"], Json::array({80.1, 81.0, 79.5}));
    const SpectrumValueVibrations one("12.5", 80.1);
    EXPECT_EQ(one.get()["value"], Json::array({80.1}));
    const SpectrumValueVibrations bad("12.5", std::vector<RawScalar>{80.1, std::string("?"), 79.5});
    EXPECT_EQ(bad.get()["value"], "N/A");
    const auto copy = three.clone();
    // The cast fails if the clone was made as the base class, which would lose the list form.
    EXPECT_NE(dynamic_cast<SpectrumValueVibrations*>(copy.get()), nullptr);
    EXPECT_EQ(copy->get(), three.get());
}

TEST(MeteoValues, FixedNamesAndUnits) {
    struct Case {
        std::unique_ptr<Value> v;
        // nlohmann reads a braced list as an object when each item is a pair that starts with a
        // string, which is why the rows below need no explicit Json.
        Json expected;
    };
    // An unreadable reading such as "warm" still keeps its name and unit. The rain flag stays a
    // JSON bool, and the general MeteoValue takes its unit before its name.
    Case cases[] = {
        {std::make_unique<WindDirection>(212.0), {{"name", "Wind direction"}, {"value", 212.0}, {"unit", "\u00b0"}}},
        {std::make_unique<WindSpeed>(1.2), {{"name", "Wind speed"}, {"value", 1.2}, {"unit", "m/s"}}},
        {std::make_unique<Pressure>(1013.25), {{"name", "Pressure"}, {"value", 1013.25}, {"unit", "hPa"}}},
        {std::make_unique<Humidity>(45), {{"name", "Humidity"}, {"value", 45.0}, {"unit", "%"}}},
        {std::make_unique<Temperature>("warm"), {{"name", "Temperature"}, {"value", "N/A"}, {"unit", "\u00b0C"}}},
        {std::make_unique<DewPoint>(9.1), {{"name", "Dew point"}, {"value", 9.1}, {"unit", "\u00b0C"}}},
        {std::make_unique<RainAccumulation>(0.0), {{"name", "Rain accumulation"}, {"value", 0.0}, {"unit", "mm"}}},
        {std::make_unique<RainIntensity>(0.5), {{"name", "Rain intensity"}, {"value", 0.5}, {"unit", "mm/h"}}},
        {std::make_unique<RainFlag>(false), {{"name", "Rain flag"}, {"value", false}, {"unit", ""}}},
        {std::make_unique<MeteoValue>(3.5, "m/s", "Gust"), {{"name", "Gust"}, {"value", 3.5}, {"unit", "m/s"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v->get(), c.expected);
        EXPECT_EQ(c.v->clone()->get(), c.expected);
    }
}

}  // namespace
}  // namespace orva
