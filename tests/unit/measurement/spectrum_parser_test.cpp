/*
 * Checks how raw spectrum levels become named bands. SpectrumParser::parse gets the levels with a
 * number and an FFT flag, plus the model, the vibration flag, the spectrum type and the setup
 * record, and returns one object per band. The tests compare labels and values over many models,
 * demand distinct FFT labels, and expect bad input to raise an error and stay unchanged. The last
 * test covers the earlier step, decoding payload bytes into levels.
 */
#include <gtest/gtest.h>

#include <set>

#include "measurement/spectrum_parser.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;

// Level i is 40 + i, so a value found in a band tells which input level it came from.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 40.0 + static_cast<double>(i);
    return v;
}

struct ParseCase {
    std::string note;
    SpectrumData data;
    std::string model;
    bool vibrations;
    std::string spectrumType;
    std::string band;  // the setup's "band" entry, "" for none
    std::size_t count;
    std::vector<std::pair<std::size_t, std::string>> labels;  // band index -> label
    std::vector<std::pair<std::size_t, Json>> values;         // band index -> value
};

// Vibration levels arrive axis after axis and are regrouped by band: 108 levels make 36 bands, and
// band 0 takes levels 0, 36 and 72, which are 40, 76 and 112. With 50 levels there are 16 bands,
// and two levels are left over. A sound FFT has its total as the last level. Exact ties in labels
// go to the even digit: 3.125 gives 3.12 and 9.375 gives 9.38.
TEST(SpectrumParser, BandsByModelCountAndType) {
    const ParseCase cases[] = {
        {"empty sound spectrum", {{}, 0, false}, "624", false, "", "", 0, {}, {}},
        {"one-third octave",
         {ramp(38), 0, false},
         "624",
         false,
         "1/3 Octave",
         "",
         38,
         {{0, "8.0"}, {34, "20.0k"}, {35, "Total A"}, {36, "Total C"}, {37, "Total Z"}},
         {{0, 40.0}}},
        {"KX20 three axes",
         {ramp(108), 0, false},
         "620",
         true,
         "",
         "",
         36,
         {{0, "0.1"}, {35, "Total BL Wm"}},
         {{0, Json::array({40.0, 76.0, 112.0})}, {35, Json::array({75.0, 111.0, 147.0})}}},
        {"KX63 octave bands from 0.8 Hz",
         {ramp(50), 0.8, false},
         "663",
         true,
         "",
         "",
         16,
         {{0, "0.8"}, {15, "25.0"}},
         {{0, Json::array({40.0, 56.0, 72.0})}}},
        {"KX63 from 3.15 Hz", {ramp(48), 3.15, false}, "663", true, "", "", 16, {{0, "3.15"}, {15, "100.0"}}, {}},
        // These models' bands follow their own table, whatever the band count.
        {"KX63 from 20 Hz, 21 levels", {ramp(21), 20.0, false}, "663", true, "", "", 7, {{0, "20.0"}, {6, "80.0"}}, {}},
        {"KX63 from 20 Hz, 9 levels", {ramp(9), 20.0, false}, "663", true, "", "", 3, {{0, "20.0"}, {2, "31.5"}}, {}},
        {"KX64 FFT",
         {ramp(12), 0.8, true},
         "664",
         true,
         "FFT",
         "",
         4,
         {{0, "0.0"}, {1, "0.8"}, {2, "1.6"}, {3, "2.4"}},
         {{0, Json::array({40.0, 44.0, 48.0})}, {3, Json::array({43.0, 47.0, 51.0})}}},
        {"KX63 FFT 1.5625",
         {ramp(15), 1.5625, true},
         "663",
         true,
         "FFT",
         "",
         5,
         {{0, "0.0"}, {1, "1.6"}, {2, "3.1"}, {3, "4.7"}, {4, "6.2"}},
         {}},
        {"KX17 FFT",
         {ramp(5), 3.125, true},
         "617",
         false,
         "FFT",
         "",
         5,
         {{0, "0.0"}, {1, "3.12"}, {2, "6.25"}, {3, "9.38"}, {4, "Total"}},
         {{4, 44.0}}},
        {"KX19 FFT 12.5",
         {ramp(6), 12.5, true},
         "619",
         false,
         "FFT",
         "",
         6,
         {{0, "0.0"}, {1, "12.5"}, {2, "25.0"}, {3, "37.5"}, {4, "50.0"}, {5, "Total"}},
         {}},
        {"KX19 FFT 0.04875",
         {ramp(6), 0.04875, true},
         "619",
         false,
         "FFT",
         "",
         6,
         {{1, "0.05"}, {2, "0.1"}, {3, "0.15"}, {4, "0.2"}},
         {}},
        {"KX17 FFT in vibration mode",
         {ramp(3), 10.0, true},
         "617",
         true,
         "FFT",
         "",
         3,
         {{2, "Total"}},
         {{2, Json::array({42.0})}}},
        {"KX19 sixth octave, full range",
         {ramp(70), 0, false},
         "619",
         false,
         "1/6 Octave",
         "",
         70,
         {{0, "0.75"}, {66, "1.5k"}, {67, "Total A"}, {68, "Total C"}, {69, "Total Z"}},
         {}},
        {"KX19 sixth octave, audio range",
         {ramp(70), 0, false},
         "619",
         false,
         "1/6 Octave",
         "Audio",
         70,
         {{0, "21.1"}},
         {}},
        {"KX17 twelfth octave, three totals only",
         {ramp(3), 0, false},
         "617",
         false,
         "1/12 Octave",
         "Full",
         3,
         {{0, "Total A"}},
         {}},
        {"KX19 one-third octave", {ramp(38), 0, false}, "619", false, "1/3 Octave", "", 38, {{0, "8.0"}}, {}},
        {"other model, unknown count", {ramp(5), 0, false}, "611", false, "", "", 5, {{0, ""}}, {}},
        {"flag read failed counts as no FFT",
         {ramp(38), std::nullopt, std::nullopt},
         "624",
         false,
         "",
         "",
         38,
         {{0, "8.0"}},
         {}},
    };
    for (const auto& c : cases) {
        MeasurementGeneral general;
        // The entry is absent, not empty, when a case names no band, so the parser's handling of a
        // setup without it is exercised too.
        if (!c.band.empty()) general.other["band"] = c.band;
        const auto bands = SpectrumParser::parse(c.data, c.model, c.vibrations, c.spectrumType, &general);
        // Ends the test on a wrong count, since the labels and values below are read by index.
        ASSERT_EQ(bands.size(), c.count) << c.note;
        for (const auto& [i, label] : c.labels) EXPECT_EQ(bands[i]->name, label) << c.note << " band " << i;
        // A vibration band gives an array even for a single axis: the 617 FFT case expects its
        // total as a list holding just 42.
        for (const auto& [i, value] : c.values) EXPECT_EQ(bands[i]->get()["value"], value) << c.note << " band " << i;
        for (const auto& b : bands) {
            EXPECT_EQ(b->unit, "dB");
            // The class of each band must match the flag both ways, so a plain band in a vibration
            // spectrum fails as well.
            EXPECT_EQ(dynamic_cast<const SpectrumValueVibrations*>(b.get()) != nullptr, c.vibrations) << c.note;
        }
    }
}

TEST(SpectrumParser, FftLineLabelsAreUnique) {
    // A separation below the label's resolution gets more decimals rather than repeated labels.
    const SpectrumData kx63{ramp(300), 0.04, true};
    const auto bands = SpectrumParser::parse(kx63, "663", true, "FFT");
    std::set<std::string> labels;
    for (const auto& b : bands) labels.insert(b->name);
    EXPECT_EQ(labels.size(), bands.size());
    EXPECT_EQ(bands[1]->name, "0.04");
    // 1600 lines and the total. With two decimals the first lines would all read 0.0.
    const SpectrumData kx17{ramp(1601), 0.003125, true};
    const auto lines = SpectrumParser::parse(kx17, "617", false, "FFT");
    // Labels left from the first spectrum would add to the count and spoil the comparison.
    labels.clear();
    for (const auto& b : lines) labels.insert(b->name);
    EXPECT_EQ(labels.size(), lines.size());
}

TEST(SpectrumParser, FailuresRaiseAndLeaveTheInput) {
    MeasurementGeneral general;
    struct Failure {
        std::optional<SpectrumData> data;
        std::string model;
        bool vibrations;
        std::string type;
        // A pointer, so that a case can leave the record out: the last one asks for sixth octaves
        // without it and must raise an error.
        const MeasurementGeneral* general;
        std::string message;  // "" = any
    };
    const Failure failures[] = {
        {std::nullopt, "624", false, "", &general, ""},
        {SpectrumData{ramp(42), 0, false}, "620", true, "", &general, "Unsupported vibration spectrum"},
        {SpectrumData{ramp(10), 0, false}, "611", true, "", &general, "Unsupported vibration spectrum"},
        {SpectrumData{ramp(48), 25.0, false}, "663", true, "", &general, "Error getting 663 label offset"},
        {SpectrumData{ramp(48), std::nullopt, false}, "664", true, "", &general, "Error getting 663 label offset"},
        {SpectrumData{ramp(12), std::nullopt, true}, "664", true, "FFT", &general, ""},
        {SpectrumData{{}, 3.125, true}, "617", false, "FFT", &general, ""},
        {SpectrumData{ramp(2), 0, false}, "619", false, "1/12 Octave", &general, ""},
        {SpectrumData{ramp(10), 0, false}, "619", false, "1/6 Octave", nullptr, ""},
    };
    for (const auto& f : failures) {
        // A copy, so the comparison after the call would show any change parse made before it
        // failed.
        const auto before = f.data;
        try {
            SpectrumParser::parse(f.data, f.model, f.vibrations, f.type, f.general);
            // Reached only when parse returned normally. An exception of another family than
            // runtime_error is not caught here and fails the test too.
            ADD_FAILURE() << f.model << " did not fail";
        } catch (const std::runtime_error& e) {
            if (!f.message.empty()) {
                EXPECT_EQ(e.what(), f.message);
            }
        }
        EXPECT_EQ(f.data, before);
    }
}

TEST(SpectrumParser, PayloadLevelsAreSignedHundredths) {
    // Pairs of bytes, low byte first, read as signed and divided by 100: 6A 18 is 6250, so 62.5,
    // and FF FF is -1, so -0.01. The seventh byte has no partner and yields no level.
    const std::uint8_t payload[] = {0x6A, 0x18, 0x00, 0x80, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(decodeSpectrumLevels(payload, sizeof payload), (std::vector<double>{62.5, -327.68, -0.01}));
}

}  // namespace
}  // namespace orva
