/*
 * Checks the band labels of spectra in two ways. Lookups by band count, index and model are
 * compared with listed labels, and the named tables with their expected lengths. The sixth and
 * twelfth octave tables are also recomputed band by band through ruleLabel, a separate statement
 * of their rounding. The last test covers calculate19Label, which works a label out from the index
 * and does not take a band count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "measurement/spectrum_label.hpp"

namespace orva {
namespace {

struct LabelCase {
    int size;
    int index;
    std::string model;
    std::string label;
};

// The band count picks the table, and the model can change the choice: 48 with 663 starts a
// different list than 50 does. An index may run on through the axes: 108 levels on 620 are three
// runs of 36, so index 40 is band 4, 0.25. An unknown count or an index outside the table gives an
// empty label.
TEST(SpectrumLabel, TableLookups) {
    const LabelCase cases[] = {
        {38, 0, "", "8.0"},
        {38, 37, "", "Total Z"},
        {31, 19, "", "1.60k"},
        {34, 19, "", "1.6k"},
        {48, 5, "663", "2.5"},
        {48, 45, "663", "Total A"},
        {50, 45, "663", "25.0k"},
        {12, 2, "663", "125.0"},
        {108, 40, "620", "0.25"},
        {108, 35, "620", "Total BL Wm"},
        {42, 11, "620", "BL Wf"},
        {42, 20, "620", ""},
        {14, 0, "620", "16.0"},
        {10, 11, "663", ""},
        {38, 38, "", ""},
        {38, -1, "", ""},
        {100, 3, "", ""},
        {100, 3, "624", ""},
        {7, 0, "", "63.0"},
        {21, 20, "", "5.0k"},
        {64, 0, "", "21.1"},
        {64, 63, "", "Total Z"},
        {125, 121, "", "21.8k"},
        {19, 15, "", "31.5k"},
        {51, 47, "", "40.0k"},
        {18, 0, "", "1.0"},
        {13, 9, "", "16.0k"},
        // The KX20 tables serve any code that begins with its own; the KX63 table its exact code.
        {108, 40, "6201", "0.25"},
        {42, 11, "62011", "BL Wf"},
        {50, 45, "6631", ""},
        {108, 40, "62", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpectrumLabel::getLabel(c.size, c.index, c.model), c.label)
            << c.size << "/" << c.index << "/" << c.model;
}

TEST(SpectrumLabel, TablesHaveTheirSizes) {
    const std::pair<const char*, std::size_t> sizes[] = {{"tab7", 7},
                                                         {"tab12", 12},
                                                         {"tab13", 13},
                                                         {"tab14", 14},
                                                         {"tab18", 18},
                                                         {"tab19", 19},
                                                         {"tab21", 21},
                                                         {"tab31", 31},
                                                         {"tab34", 34},
                                                         {"tab38", 38},
                                                         {"tab48", 48},
                                                         {"tab51", 51},
                                                         {"tab64", 64},
                                                         {"tab125", 125},
                                                         {"tabAllFor63", 48},
                                                         {"tabAllFor20", 36},
                                                         {"tabAllFor1Octave20", 14}};
    for (const auto& [name, size] : sizes) EXPECT_EQ(SpectrumLabel::table(name).size(), size) << name;
}

// The sixth and twelfth octave tables follow their rounding rule band for band.
std::string ruleLabel(double f) {
    const int exponent = static_cast<int>(std::floor(std::log10(f)));
    const double lead = f / std::pow(10.0, exponent);
    const int digits = lead >= 5 ? 2 : 3;
    const double scale = std::pow(10.0, exponent - digits + 1);
    const double rounded = std::round(f / scale) * scale;
    char buf[32];
    // Tests the rounded value, not f: 999.7 rounds to 1000 and must print as 1.00k, not 1000.0.
    if (rounded < 1000) {
        std::snprintf(buf, sizeof buf, "%.1f", rounded);
        return buf;
    }
    const double k = rounded / 1000;
    // Keeps three digits on both sides of 10k, as in 1.06k and 21.8k.
    std::snprintf(buf, sizeof buf, k < 10 ? "%.2fk" : "%.1fk", k);
    return buf;
}

TEST(SpectrumLabel, FractionalOctaveTablesFollowTheirRule) {
    const auto& t64 = SpectrumLabel::table("tab64");
    // Stops three short of the table's 64 entries, as the totals at its end, such as Total Z at
    // 63, follow no frequency rule. Neighbouring bands are 0.05 of a decade apart, and band 34
    // lies at about 1059, giving 1.06k.
    for (int k = 0; k < 61; ++k)
        EXPECT_EQ(t64[k], ruleLabel(1000 * std::pow(10.0, 0.3 * (2 * (k - 34) + 1) / 12))) << k;
    const auto& t125 = SpectrumLabel::table("tab125");
    for (int k = 0; k < 122; ++k)
        EXPECT_EQ(t125[k], ruleLabel(1000 * std::pow(10.0, 0.3 * (2 * (k - 68) + 1) / 24))) << k;
}

// The fields stand in another order than the arguments: the call takes index, octave, full.
struct FormulaCase {
    int octave;
    bool full;
    int index;
    std::string label;
};

TEST(SpectrumLabel, BandFormulaLabels) {
    const FormulaCase cases[] = {
        {6, true, 0, "0.75"},     {6, true, 1, "0.841"},    {6, true, 6, "1.5"},       {6, true, 26, "15.0"},
        {6, true, 63, "1.06k"},   {6, false, 0, "21.1"},    {6, false, 8, "53.1"},     {6, false, 14, "106.0"},
        {6, false, 37, "1.5k"},   {12, true, 0, "0.729"},   {12, true, 10, "1.3"},     {12, false, 0, "20.5"},
        {12, false, 28, "103.0"}, {12, false, 68, "1.03k"}, {12, false, 121, "21.8k"}, {3, true, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpectrumLabel::calculate19Label(c.index, c.octave, c.full), c.label)
            << c.octave << "/" << c.full << "/" << c.index;
}

}  // namespace
}  // namespace orva
