/*
 * Turns a band's position in a spectrum into the frequency or total text shown for it. Fixed label
 * series are cut into named tables once, on first use, and shared read-only afterwards. A lookup
 * first picks the table by the number of values in the spectrum, and asks for the model's label
 * family only when no table has that size. A separate path computes labels from a formula instead
 * of reading a table. Positions outside a table and unknown table names give empty results rather
 * than errors.
 */
#include "measurement/spectrum_label.hpp"

#include <cmath>
#include <cstdio>
#include <map>

#include "device/meter_models.hpp"

namespace orva {
namespace {

// Tables are cut out of this series by exact label text, so rewording a label here also means
// rewording the bounds passed to slice.
const std::vector<std::string> kThird{
    "0.1",   "0.125", "0.16",  "0.2",   "0.25",  "0.315", "0.4",   "0.5",   "0.63",  "0.8",   "1.0",   "1.25",
    "1.6",   "2.0",   "2.5",   "3.15",  "4.0",   "5.0",   "6.3",   "8.0",   "10.0",  "12.5",  "16.0",  "20.0",
    "25.0",  "31.5",  "40.0",  "50.0",  "63.0",  "80.0",  "100.0", "125.0", "160.0", "200.0", "250.0", "315.0",
    "400.0", "500.0", "630.0", "800.0", "1.0k",  "1.25k", "1.6k",  "2.0k",  "2.5k",  "3.15k", "4.0k",  "5.0k",
    "6.3k",  "8.0k",  "10.0k", "12.5k", "16.0k", "20.0k", "25.0k", "31.5k", "40.0k"};

const std::vector<std::string> kOctave{"0.125", "0.25", "0.5",  "1.0",   "2.0",   "4.0",   "8.0",
                                       "16.0",  "31.5", "63.0", "125.0", "250.0", "500.0", "1.0k",
                                       "2.0k",  "4.0k", "8.0k", "16.0k", "31.5k"};

const std::vector<std::string> kSixth{
    "21.1",  "23.7",  "26.6",  "29.9",  "33.5",  "37.6",  "42.2",  "47.3",  "53.0",  "60.0",  "67.0",  "75.0",  "84.0",
    "94.0",  "106.0", "119.0", "133.0", "150.0", "168.0", "188.0", "211.0", "237.0", "266.0", "299.0", "335.0", "376.0",
    "422.0", "473.0", "530.0", "600.0", "670.0", "750.0", "840.0", "940.0", "1.06k", "1.19k", "1.33k", "1.50k", "1.68k",
    "1.88k", "2.11k", "2.37k", "2.66k", "2.99k", "3.35k", "3.76k", "4.22k", "4.73k", "5.30k", "6.00k", "6.70k", "7.50k",
    "8.40k", "9.40k", "10.6k", "11.9k", "13.3k", "15.0k", "16.8k", "18.8k", "21.1k",
};
const std::vector<std::string> kTwelfth{
    "20.5",  "21.8",  "23.0",  "24.4",  "25.9",  "27.4",  "29.0",  "30.7",  "32.5",  "34.5",  "36.5",  "38.7",  "41.0",
    "43.4",  "46.0",  "48.7",  "52.0",  "55.0",  "58.0",  "61.0",  "65.0",  "69.0",  "73.0",  "77.0",  "82.0",  "87.0",
    "92.0",  "97.0",  "103.0", "109.0", "115.0", "122.0", "130.0", "137.0", "145.0", "154.0", "163.0", "173.0", "183.0",
    "194.0", "205.0", "218.0", "230.0", "244.0", "259.0", "274.0", "290.0", "307.0", "325.0", "345.0", "365.0", "387.0",
    "410.0", "434.0", "460.0", "487.0", "520.0", "550.0", "580.0", "610.0", "650.0", "690.0", "730.0", "770.0", "820.0",
    "870.0", "920.0", "970.0", "1.03k", "1.09k", "1.15k", "1.22k", "1.30k", "1.37k", "1.45k", "1.54k", "1.63k", "1.73k",
    "1.83k", "1.94k", "2.05k", "2.18k", "2.30k", "2.44k", "2.59k", "2.74k", "2.90k", "3.07k", "3.25k", "3.45k", "3.65k",
    "3.87k", "4.10k", "4.34k", "4.60k", "4.87k", "5.20k", "5.50k", "5.80k", "6.10k", "6.50k", "6.90k", "7.30k", "7.70k",
    "8.20k", "8.70k", "9.20k", "9.70k", "10.3k", "10.9k", "11.5k", "12.2k", "13.0k", "13.7k", "14.5k", "15.4k", "16.3k",
    "17.3k", "18.3k", "19.4k", "20.5k", "21.8k",
};

const std::vector<std::string> kTotals{"Total A", "Total C", "Total Z"};

// The labels of `series` from `first` to `last` (both included), then `tail`.
std::vector<std::string> slice(const std::vector<std::string>& series, const std::string& first,
                               const std::string& last, const std::vector<std::string>& tail = {}) {
    // A `last` that is not found runs the slice to the end of the series; a `first` that is not
    // found leaves only the tail. Neither raises an error.
    std::vector<std::string> out;
    bool inside = false;
    for (const auto& label : series) {
        if (label == first) inside = true;
        if (inside) out.push_back(label);
        if (label == last) break;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<std::string> withTotals(std::vector<std::string> bands) {
    bands.insert(bands.end(), kTotals.begin(), kTotals.end());
    return bands;
}

// bySize points into the vectors held by byName. Map nodes do not move when others are added, but
// a copy of this struct would still point into the original's map.
struct Tables {
    std::map<std::string, std::vector<std::string>, std::less<>> byName;
    // Sizes in the order they are tested.
    std::vector<std::pair<int, const std::vector<std::string>*>> bySize;

    Tables() {
        byName["tab7"] = slice(kOctave, "63.0", "4.0k");
        byName["tab12"] = slice(kOctave, "31.5", "8.0k", kTotals);
        byName["tab13"] = slice(kOctave, "31.5", "16.0k", kTotals);
        byName["tab14"] = slice(kOctave, "16.0", "16.0k", kTotals);
        byName["tab18"] = slice(kOctave, "1.0", "16.0k", kTotals);
        byName["tab19"] = slice(kOctave, "1.0", "31.5k", kTotals);
        byName["tab21"] = slice(kThird, "50.0", "5.0k");
        auto t31 = slice(kThird, "20.0", "10.0k", kTotals);
        // Only this table spells the band "1.60k"; t31 is a copy, so kThird and the other slices
        // keep "1.6k".
        for (auto& label : t31)
            if (label == "1.6k") label = "1.60k";
        byName["tab31"] = t31;
        byName["tab34"] = slice(kThird, "20.0", "20.0k", kTotals);
        byName["tab38"] = slice(kThird, "8.0", "20.0k", kTotals);
        byName["tab48"] = slice(kThird, "0.8", "20.0k", kTotals);
        byName["tab51"] = slice(kThird, "0.8", "40.0k", kTotals);
        byName["tab64"] = withTotals(kSixth);
        byName["tab125"] = withTotals(kTwelfth);
        byName["tabAllFor63"] = slice(kThird, "0.8", "40.0k");
        byName["tabAllFor20"] = slice(kThird, "0.1", "160.0", {"Total BL Wf", "Total BL Wd", "Total BL Wm"});
        byName["tabAllFor1Octave20"] = slice(kOctave, "0.125", "125.0", {"BL Wf", "BL Wd", "BL Wm"});
        // The number in a name is the table's label count, totals included: tab31 has 28 bands and
        // 3 totals. A size without its table makes at() throw during construction.
        for (int size : {38, 31, 14, 12, 18, 19, 21, 7, 34, 13, 48, 51, 64, 125})
            bySize.emplace_back(size, &byName.at("tab" + std::to_string(size)));
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// The sign is tested before the cast, which would turn a negative index into a huge one.
std::string entry(const std::vector<std::string>& table, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return {};
    return table[static_cast<std::size_t>(index)];
}

// Three significant digits with trailing zeros dropped: 2.0 gives "2", so callers put back the
// ".0".
std::string general3(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

}  // namespace

const std::vector<std::string>& SpectrumLabel::table(std::string_view tableName) {
    static const std::vector<std::string> none;
    const auto& byName = tables().byName;
    const auto it = byName.find(tableName);
    return it == byName.end() ? none : it->second;
}

// Size decides before the model does: a 14-value spectrum reads tab14 whatever `s` is.
std::string SpectrumLabel::getLabel(int size, int index, std::string_view s) {
    if (index > size || index < 0) return {};
    for (const auto& [tableSize, table] : tables().bySize)
        if (tableSize == size) return entry(*table, index);
    switch (bandLabelModel(s).bandLabels) {
        case BandLabels::none:
            break;
        case BandLabels::kx20:
            // 108 values are three runs of the same 36 labels, so index 40 wraps to 4 and reads
            // "0.25".
            if (size == 108) return entry(table("tabAllFor20"), index % 36);
            return entry(table("tabAllFor1Octave20"), index);
        case BandLabels::kx63:
            return entry(table("tabAllFor63"), index);
    }
    return {};
}

std::string SpectrumLabel::label63(int index) { return entry(table("tabAllFor63"), index); }

// Computes the band centre from its distance to 1 kHz; an `octave` other than 6 or 12 gives an
// empty text. The rounding differs from the tables in places: with octave 6 and not full range,
// index 37 gives "1.5k" where kSixth has "1.50k".
std::string SpectrumLabel::calculate19Label(int index, int octave, bool isFullRange) {
    int firstFreqid = 0;
    if (octave == 6) {
        firstFreqid = isFullRange ? -63 : -34;
    } else if (octave == 12) {
        firstFreqid = isFullRange ? -126 : -68;
    } else {
        return {};
    }
    // Counts half bands from 1 kHz and is always odd, so no centre falls on 1 kHz itself. For
    // octave 6, not full range, index 0 gives x = -67, e = -1.675 and about 21.1 Hz.
    const int x = 2 * (index + firstFreqid) + 1;
    double e = 0.3 * x;
    e = e / (2 * octave);
    const double frequency = std::pow(10.0, e) * 1000;
    if (frequency >= 1000) {
        const std::string t = general3(frequency / 1000);
        return t + (t.find('.') != std::string::npos ? "k" : ".0k");
    }
    const std::string t = general3(frequency);
    return t.find('.') != std::string::npos ? t : t + ".0";
}

}  // namespace orva
