/*
 * Runs tables of raw answer texts through Measurement and compares the parsed values, and the
 * logged errors, with flat lists. Each answer is parsed together with its setup text, model, mode
 * and rolling times, since these decide what a letter code is called. Bad items are expected to be
 * logged or skipped while the rest of the answer still counts. The last test checks the choice of
 * unit by mode and model.
 */
#include <gtest/gtest.h>

#include "measurement/measurement.hpp"
#include "measurement/parse_log.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;

struct Expected {
    int profile;
    std::string name;
    Json value;
    std::string unit = "dB";
    bool operator==(const Expected&) const = default;
};

// Lets the test library print readable rows when two lists differ.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << "(" << e.profile << ", " << e.name << ", " << e.value.dump() << ", " << e.unit << ")";
}

struct AnswerCase {
    std::string type;
    MeasurementType mode;
    std::string setup;
    std::vector<int> rolling;
    std::string results;
    std::vector<Expected> expected;
    // The empty default lets rows without errors leave the field out.
    std::vector<std::string> errors = {};  // expected error lines, each a prefix
};

// Profiles come out in ascending order and values within a profile in answer order, so an answer
// giving profile 2 before 1 is listed with 1 first. The value is taken from its rendered form,
// which is how N/A can be compared.
std::vector<Expected> flatten(const ProfileValues& values) {
    std::vector<Expected> out;
    for (const auto& [profile, list] : values)
        for (const auto& v : list) out.push_back({profile, v->name, v->get()["value"], v->unit});
    return out;
}

// In "#2,1,R45.3" the 1 selects the profile for the items after it, and R is then named from the
// setup: LAeq when F2:1 set the A filter, plain Leq without setup. In the 624 row only profile 2,
// which has L1:2 and C1:2, becomes LAFeq. For vibration the profile gives the axis, 1 for X up to
// 3 for Z, and the model gives the word, so R is aw on a 620 and RMS on a 664.
TEST(ResultsParser, MeterAnswersBecomeNamedValues) {
    const auto S = MeasurementType::SOUND;
    const auto V = MeasurementType::VIBRATION;
    // Unknown codes such as Q1 are skipped silently, and numbers that cannot be read, or are nan
    // or infinite, stay as N/A. An empty item is logged and dropped. With rolling times {900}, g
    // uses index 0 and becomes Leq,15m, while h needs index 1, so it is logged and gives no value.
    const AnswerCase cases[] = {
        {"617",
         S,
         "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;",
         {900, 3600},
         "#2,1,R45.3,M60.1,P90.1,g50.2,h51.0;",
         {{1, "LAeq", 45.3}, {1, "LAFmax", 60.1}, {1, "LCpeak", 90.1}, {1, "LAeq,15m", 50.2}, {1, "LAeq,1h", 51.0}}},
        {"624", S, "#1,L1:2,F2:1,F2:2,C1:2,x;", {}, "#2,1,R50.0,2,R51.0;", {{1, "LAeq", 50.0}, {2, "LAFeq", 51.0}}},
        {"620", V, "", {}, "#2,1,R95.2,O80,2,R90;", {{1, "aw X", 95.2}, {1, "awv X", 80.0}, {2, "aw Y", 90.0}}},
        {"663", V, "", {}, "#2,1,d12.5;", {{1, "DF X", 12.5, "Hz"}}},
        {"664",
         V,
         "",
         {},
         "#2,1,R80.5,F3.2,d12.5,3,R70;",
         {{1, "RMS X", 80.5}, {1, "CRF X", 3.2}, {1, "DF X", 12.5, "Hz"}, {3, "RMS Z", 70.0}}},
        {"640",
         S,
         "#1,F2:1,C1:1;",
         {60, 900},
         "#2,1,o50.0,O51.0,g49.0;",
         {{1, "LAeq,1m", 50.0}, {1, "LAeq,15m", 51.0}}},
        // Robustness: empty answers, a bare head, a trailing comma, unreadable numbers.
        {"617", S, "", {}, "#2,?;", {}},
        {"617", S, "", {}, "", {}},
        {"617", S, "", {}, "#2;", {}, {"Error creating measurement value string index out of range"}},
        {"617",
         S,
         "",
         {},
         "#2,1,R45.3,;",
         {{1, "Leq", 45.3}},
         {"Error creating measurement value string index out of range"}},
        {"617", S, "", {}, "#2,1,R?,M;", {{1, "Leq", "N/A"}, {1, "Lmax", "N/A"}}},
        {"617", S, "", {}, "#2,1,Rnan,Minf;", {{1, "Leq", "N/A"}, {1, "Lmax", "N/A"}}},
        {"617", S, "", {}, "#2,1,Q1,R45.3,?;", {{1, "Leq", 45.3}}},
        {"617",
         S,
         "",
         {900},
         "#2,1,g50,h51;",
         {{1, "Leq,15m", 50.0}},
         {"Error creating measurement value no rolling time num 1"}},
        // Without profile numbers every value lands in profile 0.
        {"620",
         V,
         "",
         {},
         "#2,R95.2,P100;",
         {{0, "aw", 95.2}, {0, "Peak", 100.0}},
         {"Error creating measurement value string index out of range"}},
        // Profile numbers split the results in the order they come; none is dropped.
        {"617", S, "", {}, "#2,1,R45.3,3,M60.1;", {{1, "Leq", 45.3}, {3, "Lmax", 60.1}}},
        {"617", S, "", {}, "#2,2,R45.3,1,M60.1;", {{1, "Lmax", 60.1}, {2, "Leq", 45.3}}},
        {"617", S, "", {}, "#2,1,R45.3,1,M60.1;", {{1, "Leq", 45.3}, {1, "Lmax", 60.1}}},
        {"617", S, "", {}, "#2,R40.0,1,R45.3;", {{0, "Leq", 40.0}, {1, "Leq", 45.3}}},
        // An answer without its closing ";" keeps its last item whole.
        {"617", S, "", {}, "#2,1,R45.3,M60.1", {{1, "Leq", 45.3}, {1, "Lmax", 60.1}}},
    };
    for (const auto& c : cases) {
        ParseLogCapture log;
        MeasurementAnswers a;
        a.values = c.results;
        a.deviceInfo.serial = "1";
        a.deviceInfo.type = c.type;
        a.general = c.setup;
        // The same text feeds both answers, so one expected list checks both and the error lines
        // come twice.
        a.averaged = c.results;
        a.rollingtimes = c.rolling;
        a.measurementType = c.mode;
        Measurement m(a);
        m.parse();
        EXPECT_EQ(flatten(m.values), c.expected) << c.type << " " << c.results;
        EXPECT_EQ(flatten(m.avergaedvalues), c.expected) << c.type << " averaged " << c.results;
        // Results and averaged results each log their own lines.
        std::vector<std::string> errors = c.errors;
        errors.insert(errors.end(), c.errors.begin(), c.errors.end());
        // An assertion, because the loop below indexes the log by the expected count.
        ASSERT_EQ(log.lines().size(), errors.size()) << c.results;
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(log.lines()[i].rfind(errors[i], 0), 0u) << log.lines()[i];
        for (const auto& v : m.get().results) EXPECT_NO_THROW((void)v->get().dump());
    }
}

TEST(ResultsParser, SetupErrorsAreLoggedAndLaterItemsStillApply) {
    ParseLogCapture log;
    MeasurementAnswers a;
    a.values = "#2,1,R45.3;";
    a.deviceInfo.type = "617";
    // D5x cannot be read and stands before F2:1, so the filter is set only if parsing carries on
    // after the error.
    a.general = "#1,D5x,F2:1;";
    Measurement m(a);
    m.parse();
    ASSERT_EQ(log.lines().size(), 1u);
    // Compares the start of the line only, leaving the error detail after it open.
    EXPECT_EQ(log.lines()[0].rfind("Error parsing D5x genral ", 0), 0u);
    EXPECT_EQ(m.general_values->filters.at(1), "A");
    EXPECT_EQ(flatten(m.values), (std::vector<Expected>{{1, "LAeq", 45.3}}));
}

TEST(ResultsParser, DesiredUnitByModeAndModel) {
    struct Case {
        MeasurementType type;
        std::string model;
        std::optional<std::string> unit;
    };
    // Sound gives dB even for a vibration model. For vibration, 617, 619 and 620 use acceleration,
    // while 663, 664 and an empty model use velocity. Weather has no single unit, so the result is
    // empty.
    const Case cases[] = {
        {MeasurementType::SOUND, "663", "dB"},
        {MeasurementType::VIBRATION, "620", "m/s\u00b2"},
        {MeasurementType::VIBRATION, "619", "m/s\u00b2"},
        {MeasurementType::VIBRATION, "617", "m/s\u00b2"},
        {MeasurementType::VIBRATION, "663", "mm/s"},
        {MeasurementType::VIBRATION, "664", "mm/s"},
        {MeasurementType::VIBRATION, "", "mm/s"},
        {MeasurementType::METEO, "620", std::nullopt},
    };
    for (const auto& c : cases) {
        MeasurementContext context;
        context.type = c.type;
        context.deviceInfo.type = c.model;
        EXPECT_EQ(MeasurementParser::getDesiredUnit(context), c.unit) << c.model;
    }
}

}  // namespace
}  // namespace orva
