/*
 * Feeds short setup answers to the setup parsers and compares the resulting record with an
 * expected one. The main table test runs every row through parseSetup, which picks a model parser
 * by type, then compares whole records and counts the error lines logged on the way. Three smaller
 * tests call narrower entries: parseGeneral on a parser with a fixed profile count, the wording of
 * a log line, and get_profiles_number. The profile count ties them together, since it decides how
 * far an item without a profile number spreads and which numbered items are dropped.
 */
#include <gtest/gtest.h>

#include <functional>

#include "measurement/measurement_parser.hpp"
#include "measurement/parse_log.hpp"

namespace orva {
namespace {

MeasurementContext contextOf(const std::string& type) {
    MeasurementContext c;
    c.deviceInfo.type = type;
    return c;
}

// Parses `answer` as the measurement does for the model `type`.
MeasurementGeneral parseSetup(const std::string& type, const std::string& answer) {
    static const General24Parser kx24;
    static const General19Parser kx19;
    // Types other than 624 and 619 hand over a null parser, and the table still expects their
    // ordinary items to be read, as with 617 and 620.
    const GeneralParser* parser = nullptr;
    if (type == "624") parser = &kx24;
    if (type == "619") parser = &kx19;
    return MeasurementParser().parseGeneral(answer, contextOf(type), parser);
}

struct SetupCase {
    std::string type;
    std::string answer;
    // Runs on a default record, so a row states just the differences and any field it leaves out
    // must still hold its default after parsing.
    std::function<void(MeasurementGeneral&)> expect;  // changes from the defaults
    int errors = 0;
};

TEST(SetupParser, ItemsFillTheSetupRecord) {
    using G = MeasurementGeneral;
    const SetupCase cases[] = {
        {"617", "#1,D15m;",
         [](G& g) {
             // The text after D is kept as written and also turned into seconds: 15m is 15 * 60 =
             // 900. D0 and D10 carry no unit and are expected to give -1 with the text left at its
             // default.
             g.strintegrationperiod = "15m";
             g.integrationperiod = 900;
         }},
        {"617", "#1,D1h;",
         [](G& g) {
             g.strintegrationperiod = "1h";
             g.integrationperiod = 3600;
         }},
        {"617", "#1,D30s;",
         [](G& g) {
             g.strintegrationperiod = "30s";
             g.integrationperiod = 30;
         }},
        {"617", "#1,D0;", [](G& g) { g.integrationperiod = -1; }},
        {"617", "#1,D10;", [](G& g) { g.integrationperiod = -1; }},
        // A bad item keeps what it set and the items after it still apply.
        {"617", "#1,D5x,f2;",
         [](G& g) {
             // The text and the number 5 are stored before the unknown unit x is refused, so both
             // stay. One error is logged and f2 still sets the filter.
             g.strintegrationperiod = "5x";
             g.integrationperiod = 5;
             g.spectrumFilter = "LAeq";
         },
         1},
        {"617", "#1,f2;", [](G& g) { g.spectrumFilter = "LAeq"; }},
        {"617", "#1,f0;", [](G& g) { g.spectrumFilter = "LHPeq"; }},
        {"617", "#1,f6;", [](G& g) { g.spectrumFilter = "LLFeq"; }},
        {"617", "#1,f4;", [](G&) {}, 1},
        {"617", "#1,f;", [](G&) {}, 1},
        {"617", "#1,Xa3;", [](G& g) { g.referenceLevel = 3; }},
        {"617", "#1,Xa12;", [](G& g) { g.referenceLevel = 2; }},
        {"617", "#1,Xa;", [](G&) {}, 1},
        // The closing ";" no longer spoils the last item.
        {"617", "#1,Xa1;", [](G& g) { g.referenceLevel = 1; }},
        {"620", "#1,F2:1,F3:2;",
         [](G& g) {
             g.filters = {{1, "A"}, {2, "C"}};
         }},
        {"617", "#1,F2:1,F3:2;",
         [](G& g) {
             // On 617 an F item sets the peak filter along with the filter; the same answer on 620
             // above sets the filter alone.
             g.filters = {{1, "A"}, {2, "C"}};
             g.peakfilters = {{1, "A"}, {2, "C"}};
         }},
        {"640", "#1,F2:1;",
         [](G& g) {
             g.filters = {{1, "A"}};
             g.peakfilters = {{1, "A"}};
         }},
        {"620", "#1,F2:2,F4:1;",
         [](G& g) {
             g.filters = {{2, "A"}};
         },
         1},
        {"620", "#1,F2:2,F2:01;",
         [](G& g) {
             g.filters = {{2, "A"}};
         }},
        {"620", "#1,F2:2,J6:2;",
         [](G& g) {
             g.filters = {{2, "A"}};
             g.peakfilters = {{2, "LF"}};
         }},
        {"620", "#1,F2:1,C0:1;",
         [](G& g) {
             g.filters = {{1, "A"}};
             g.detectors = {{1, "I"}};
         }},
        {"620", "#1,F2:1,C1:1;",
         [](G& g) {
             g.filters = {{1, "A"}};
             g.detectors = {{1, "F"}};
         }},
        {"620", "#1,F2:1,C2:1;",
         [](G& g) {
             g.filters = {{1, "A"}};
             g.detectors = {{1, "S"}};
         }},
        {"617", "#1,F2:1,J3:1;",
         [](G& g) {
             g.filters = {{1, "A"}};
             g.peakfilters = {{1, "C"}};
         }},
        {"617", "#1,J3:1,F2:1;",
         [](G& g) {
             // Order matters here: F2:1 comes after J3:1 and overwrites the peak filter C with A.
             // In the row above J3:1 comes last, so C stays.
             g.filters = {{1, "A"}};
             g.peakfilters = {{1, "A"}};
         }},
        {"620", "#1,F2:3,L1;",
         [](G& g) {
             g.filters = {{3, "A"}};
             // L1 names no profile, so it applies to each profile up to the count, which F2:3 has
             // put at 3.
             g.LEQIntegration = {{1, 1}, {2, 1}, {3, 1}};
         }},
        {"620", "#1,F2:3,L0;",
         [](G& g) {
             g.filters = {{3, "A"}};
             g.LEQIntegration = {{1, 0}, {2, 0}, {3, 0}};
         }},
        {"620", "#1,F2:3,L1:2;",
         [](G& g) {
             g.filters = {{3, "A"}};
         },
         1},
        {"620", "#1,L1,Lx;", [](G&) {}},
        {"624", "#1,F2:2,L1:2;",
         [](G& g) {
             g.filters = {{2, "A"}};
             // 624 reads L the other way round from 620: the number after the colon is needed, and
             // a bare L1 changes nothing and logs no error.
             g.LEQIntegration = {{2, 1}};
         }},
        {"624", "#1,F2:2,L1;",
         [](G& g) {
             g.filters = {{2, "A"}};
         }},
        {"624", "#1,F2:2,Lx:1;",
         [](G& g) {
             g.filters = {{2, "A"}};
         },
         1},
        {"619", "#1,A0;", [](G& g) { g.other["band"] = "Full"; }},
        {"619", "#1,A1;", [](G& g) { g.other["band"] = "Audio"; }},
        {"619", "#1,A10;", [](G& g) { g.other["band"] = "Full"; }},
        {"619", "#1,A2;", [](G&) {}},
        {"617", "#1,A0;", [](G&) {}},
        {"617", "", [](G&) {}},
        {"617", "#1;", [](G&) {}},
        {"617", "#1,,;", [](G&) {}},
        // An item's own profile number counts, however large the profile count claims to be.
        {"620", "#1,F2:4000000000,F3:2;",
         [](G& g) {
             g.filters = {{2, "C"}};
         }},
        {"620", "#1,F2:4000000000,L1;",
         [](G& g) {
             // The claimed four thousand million profiles are cut to kMaxProfiles, which bounds
             // the entries a bare L1 creates.
             for (int p = 1; p <= kMaxProfiles; ++p) g.LEQIntegration[p] = 1;
         }},
        {"617", "#1,D99999999999m;", [](G& g) { g.strintegrationperiod = "99999999999m"; }, 1},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the line count below belongs to this answer alone.
        ParseLogCapture log;
        MeasurementGeneral expected;
        c.expect(expected);
        EXPECT_EQ(parseSetup(c.type, c.answer), expected) << c.type << " " << c.answer;
        EXPECT_EQ(static_cast<int>(log.lines().size()), c.errors) << c.answer;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("Error parsing ", 0), 0u) << line;
    }
}

TEST(SetupParser, ProfileItemsBeyondTheProfileCountChangeNothing) {
    const GeneralParser parser;
    MeasurementContext context;
    // The count of 2 is passed in directly, not worked out from the items. Those for profile 3 are
    // therefore dropped, though F2:3 stands in the list, and the empty last item does no harm.
    const auto g = parser.parseGeneral({"F2:1", "F2:3", "J3:3", "C1:3", ""}, context, 2);
    EXPECT_EQ(g.filters, (std::map<int, std::string>{{1, "A"}}));
    EXPECT_TRUE(g.peakfilters.empty());
    EXPECT_TRUE(g.detectors.empty());
}

TEST(SetupParser, ErrorLineNamesTheItem) {
    ParseLogCapture log;
    parseSetup("617", "#1,D5x,f2;");
    ASSERT_EQ(log.lines().size(), 1u);
    // Matched letter for letter, spelling included, so a change to the logged wording has to be
    // made here too. The text after the item's prefix is left open.
    EXPECT_EQ(log.lines()[0].rfind("Error parsing D5x genral ", 0), 0u) << log.lines()[0];
}

TEST(SetupParser, ProfileCount) {
    using I = std::vector<std::string>;
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{"F2:1", "F3:2", "J2:2"}), 2);
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{"L1", "F1:3;"}), 0);
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{}), 0);
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{"F2:12"}), 12);
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{"F21"}), 21);
    // Too large for any integer type, the number ends at the cap instead of wrapping round.
    EXPECT_EQ(MeasurementParser::get_profiles_number(I{"F2:99999999999999999999"}), kMaxProfiles);
    // "#1,F2:1,F2:2;": the closing ";" does not hide the second profile.
    ParseLogCapture log;
    const auto g = parseSetup("620", "#1,F2:1,F2:2;");
    EXPECT_EQ(g.filters, (std::map<int, std::string>{{1, "A"}, {2, "A"}}));
}

}  // namespace
}  // namespace orva
