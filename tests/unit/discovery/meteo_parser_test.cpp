/*
 * Feeds single station lines to the parser. A line is the report text, the byte 0x03, two
 * hexadecimal check digits and CR LF; parse() turns it into nine named values or an empty list,
 * decode() into a data record. The helpers build lines with a given or a computed checksum, so
 * that a test can break one property at a time.
 */
#include "discovery/meteo_parser.hpp"

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"

namespace orva {
namespace {

// Twelve fields, each closed by a comma, the last one too. The bytes XOR to 0x1C. The leading
// letter and the two closing status fields are checked but do not appear among the nine values.
const std::string kReport = "Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,0000,";

// The check digits cover the report text alone, without the 0x03 that follows it.
std::string line(const std::string& report, const std::string& check) { return report + "\x03" + check + "\r\n"; }

TEST(MeteoParser, GoodLineGivesTheNineValuesInOrder) {
    const auto values = MeteoParser().parse(line(kReport, "1C"));
    const std::vector<MeteoField> expected{
        {"Wind direction", 180.0, "°"},   {"Wind speed", 1.2, "m/s"},      {"Pressure", 1013.2, "hPa"},
        {"Humidity", 45.0, "%"},          {"Temperature", 21.2, "°C"},     {"Dew point", 9.1, "°C"},
        {"Rain accumulation", 0.0, "mm"}, {"Rain intensity", 0.0, "mm/h"}, {"Rain flag", false, ""},
    };
    EXPECT_EQ(values, expected);
}

struct LineCase {
    const char* name;
    std::string text;
    bool accepted;
};

class MeteoParserLines : public testing::TestWithParam<LineCase> {};

TEST_P(MeteoParserLines, AcceptsOnlyWholeFramesWithTheirChecksum) {
    const auto& c = GetParam();
    // An empty list is how parse() signals a rejected line.
    EXPECT_EQ(!MeteoParser().parse(c.text).empty(), c.accepted) << c.name;
}

// XOR of the report text with one field changed, for lines that must fail later checks.
std::string withChecksum(const std::string& report) {
    unsigned x = 0;
    // The cast keeps bytes above 0x7F from being sign-extended, so x stays within 0xFF and its two
    // digits and the terminator fit into hex.
    for (char ch : report) x ^= static_cast<unsigned char>(ch);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    return line(report, hex);
}

// The line feed case splits its literal after "\x03" because a hex escape takes in every hex digit
// that follows, and would swallow the "1C" as well.
INSTANTIATE_TEST_SUITE_P(
    Table, MeteoParserLines,
    testing::Values(LineCase{"upper check digits", line(kReport, "1C"), true},
                    LineCase{"lower check digits", line(kReport, "1c"), true},
                    LineCase{"wrong checksum", line(kReport, "1D"), false},
                    LineCase{"field too few",
                             withChecksum("Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,"), false},
                    LineCase{"field too many", withChecksum(kReport + "0000,"), false},
                    LineCase{"two commas in a row",
                             withChecksum("Q,180,,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,0000,"), false},
                    LineCase{"other node letter", withChecksum("R" + kReport.substr(1)), false},
                    LineCase{"bare line feed end",
                             kReport + "\x03"
                                       "1C\n",
                             false},
                    LineCase{"status no number",
                             withChecksum("Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,00x0,"),
                             false},
                    LineCase{"temperature no number",
                             withChecksum("Q,180,001.20,1013.2,045,warm,+009.1,00000.000,000.000,N,0000,0000,"), false},
                    LineCase{"not a number word",
                             withChecksum("Q,nan,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,0000,"),
                             false},
                    LineCase{"empty", "", false}, LineCase{"line feed only", "\n", false}),
    [](const testing::TestParamInfo<LineCase>& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so "empty" stays
        // and "wrong checksum" becomes "wrong_checksum". Two rows must not end up with the same
        // name.
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The flag is no strict Y or N: a lower-case "n" is accepted and counts as rain.
TEST(MeteoParser, RainFlagIsFalseOnlyForExactlyN) {
    for (const auto& [flag, expected] :
         std::vector<std::pair<std::string, bool>>{{"Y", true}, {"N", false}, {"n", true}}) {
        const std::string report = "Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000," + flag + ",0000,0000,";
        const auto data = MeteoParser().decode(withChecksum(report));
        ASSERT_TRUE(data) << flag;
        EXPECT_EQ(data->rainFlag, expected) << flag;
    }
}

TEST(MeteoParser, WrongChecksumIsLoggedWithBothNumbers) {
    sim::LogCapture log;
    EXPECT_FALSE(MeteoParser::checksum(line(kReport, "1D")));
    // Both numbers are decimal, the computed one first: 28 is 0x1C from the text, 29 is the 0x1D
    // that was sent.
    EXPECT_TRUE(log.contains("Checksum 28 != 29"));
}

TEST(MeteoParser, ControlBytesOfALineAreEscapedInTheLog) {
    sim::LogCapture log;
    // A raw escape sequence like this one would clear the terminal of whoever reads the log.
    // Looking for the escaped form as well proves that the line was logged at all.
    MeteoParser().parse("Q,\x1b[2J\n");
    EXPECT_FALSE(log.contains("\x1b[2J"));
    EXPECT_TRUE(log.contains("\\x1b[2J"));
}

}  // namespace
}  // namespace orva
