// The model table of the simulated meters: one row per model, with the setup each comes with.
#include <algorithm>

#include "sim/sim_model.hpp"
#include "sim/sim_signal.hpp"

namespace orva::sim {

namespace {

// Three profiles as sound level meters come set: A/Fast with C peak, C/Slow with Z peak,
// Z/Impulse with A peak.
const std::vector<SimProfile> kThreeProfiles{{'2', '1', '3'}, {'3', '2', '1'}, {'1', '0', '2'}};

// About 15 GB of memory as a count of 512-byte sectors.
constexpr long long kMemory16GB = 31116288;
// About 29.7 GiB in the same 512-byte sectors: 62333952 * 512 is 31914983424 bytes.
constexpr long long kMemory32GB = 62333952;

// Fields not passed here keep the SimSettings defaults, so the FFT span is 20000 Hz over 1600
// lines, 12.5 Hz apart. An empty `rolling` replaces the default 900 and 3600 and leaves no rolling
// times.
SimSettings sound(std::string spectrumType, char filter, std::vector<int> rolling, int leq = 0) {
    SimSettings s;
    s.spectrumType = std::move(spectrumType);
    s.spectrumFilter = filter;
    s.profiles = kThreeProfiles;
    s.rollingTimes = std::move(rolling);
    s.leqIntegration = leq;
    return s;
}

SimSettings audio(SimSettings s) {
    s.audioBand = true;
    return s;
}

// The profiles stay empty. Span over line count gives the spacing: 4000 / 1600 is 2.5 Hz for the
// KX63, 4000 / 800 is 5 Hz for the KX64.
SimSettings vibration(std::string spectrumType, double fftSpan, int fftLines) {
    SimSettings s;
    s.spectrumType = std::move(spectrumType);
    s.spectrumFilter = '1';
    // The default holds 900 and 3600, so it has to be emptied here.
    s.rollingTimes = {};
    s.fftSpan = fftSpan;
    s.fftLines = fftLines;
    return s;
}

// Rows are filled by position, so their values must follow the field order of SimModelRow. The
// generic row has to stay last, because simModelRow() falls back on the table's end.
std::vector<SimModelRow> makeTable() {
    using K = SimMeterKind;
    const std::pair<std::string, std::string> mode{"#1,Z?;", "#1,Z{Z};"};
    const std::pair<std::string, std::string> span{"#1,r?;", "#1,r{span};"};
    const std::pair<std::string, std::string> lines{"#1,y?;", "#1,y{lines};"};
    const std::pair<std::string, std::string> separation{"#7,FR;", "#7,FR,{FR};"};
    const std::pair<std::string, std::string> fftFlag{"#S,CC;", "#S,CC{CC};"};
    // With the KX11's times of 60 and 300 the filled reply reads "#S,BU:60,BW:300;".
    const std::pair<std::string, std::string> rollingBUBW{"#S,BU,BW;", "#S,BU:{r0},BW:{r1};"};

    std::vector<SimModelRow> t;
    // clang-format off
    // type, name, kind, firmware, device name, memory, spectrum command, octave, third, totals,
    // axes, settings, setup length, model commands
    t.push_back({"611", "KX11", K::sound, "2.14", "KX11", kMemory16GB, "#3,A?;", {31.5, 10}, {20, 31},
                 SimTotals::weighted, 1, sound("2", '1', {60, 300}), 2048, {rollingBUBW}});
    t.push_back({"613", "KX13", K::sound, "2.30", "KX13", kMemory16GB, "#3,A?;", {31.5, 10}, {20, 31},
                 SimTotals::weighted, 1, sound("3", '2', {900, 3600}, 1), 2048, {rollingBUBW}});
    // Here {r0m} turns 900 seconds into 15m, so the rolling reply reads "#7,LR,15m,3600;".
    t.push_back({"617", "KX17", K::soundAndVibration, "1.08", "KX17", kMemory32GB, "#3,A?;", {16, 11}, {8, 35},
                 SimTotals::weighted, 3, sound("3", '2', {900, 3600}), 4096,
                 {mode, span, lines, {"#7,LR;", "#7,LR,{r0m},{r1};"}}});
    t.push_back({"619", "KX19", K::soundAndVibration, "1.12", "KX19", kMemory32GB, "#3,A?;", {16, 11}, {8, 35},
                 SimTotals::weighted, 3, audio(sound("15", '3', {60, 600})), 4096,
                 {mode, span, lines, {"#S,QF,QG;", "#S,QF:{r0},QG:{r1};"}}});
    t.push_back({"620", "KX20", K::vibration, "1.21", "KX20", kMemory16GB, "#3,A?;", {0.125, 11}, {0.1, 33},
                 SimTotals::bandLimited, 3, vibration("3", 100, 400), 2048, {}});
    // An eighth of the 16 GB count is 3889536 sectors, about 2 GB.
    t.push_back({"624", "KX24", K::dosimeter, "4.01", "KX24", kMemory16GB / 8, "#3;", {31.5, 10}, {20, 31},
                 SimTotals::weighted, 1, sound("102", '2', {}), 1024, {}});
    t.push_back({"640", "KX40", K::sound, "3.02", "KX40", kMemory32GB, "#3,A?;", {31.5, 9}, {20, 28},
                 SimTotals::weighted, 1, sound("3", '2', {900, 3600}), 2048,
                 {{"#1,Xu?,Xt?;", "#1,Xu={r0},Xt={r1};"}}});
    t.push_back({"653", "KX53", K::sound, "1.40", "KX53", kMemory16GB, "#3,A?;", {1, 15}, {0.8, 48},
                 SimTotals::weighted, 1, sound("3", '1', {900, 3600}), 2048,
                 {{"#S,BT,BU;", "#S,BT:{r0},BU:{r1};"}}});
    t.push_back({"663", "KX63", K::vibration, "2.05", "KX63", kMemory32GB, "#3,A?;", {1, 16}, {0.8, 48},
                 SimTotals::none, 3, vibration("6", 4000, 1600), 4096, {separation, fftFlag}});
    t.push_back({"664", "KX64", K::vibration, "2.05", "KX64", kMemory32GB, "#3,A?;", {1, 16}, {0.8, 48},
                 SimTotals::none, 3, vibration("3", 4000, 800), 4096, {separation, fftFlag}});
    // Any other type code: a plain sound level meter.
    t.push_back({"", "KX", K::sound, "1.00", "Meter", kMemory16GB, "#3,A?;", {31.5, 10}, {20, 31},
                 SimTotals::weighted, 1, sound("3", '2', {}), 2048, {}});
    // clang-format on
    return t;
}

}  // namespace

// The table is built on the first call and not changed after it, so pointers to its rows, such as
// SimModel::row, stay valid.
const std::vector<SimModelRow>& simModelTable() {
    static const std::vector<SimModelRow> table = makeTable();
    return table;
}

// An unknown code such as "999" gets the last row, and so does the empty code, which is that row's
// own type.
const SimModelRow& simModelRow(const std::string& type) {
    const auto& table = simModelTable();
    const auto it = std::find_if(table.begin(), table.end(), [&](const SimModelRow& r) { return r.type == type; });
    return it != table.end() ? *it : table.back();
}

// A seed set to 0 still counts as set; the serial is used only when there is none.
std::uint64_t SimModel::effectiveSeed() const { return seed ? *seed : seedOf(serial); }

// The mode switch matters only on a meter of both kinds: a sound meter or dosimeter gives false
// even with vibrationMode set.
bool SimModel::vibrationMeasurement() const {
    return row->kind == SimMeterKind::vibration ||
           (row->kind == SimMeterKind::soundAndVibration && settings.vibrationMode);
}

// Starts from the scripted default meter, copies the row over it and drops the fixed answers. An
// unknown type keeps the code asked for in `type`, while its data come from the generic row.
SimModel SimModel::preset(const std::string& type, std::string serial) {
    const SimModelRow& r = simModelRow(type);
    SimModel m;
    m.row = &r;
    m.serial = std::move(serial);
    m.type = type;
    m.firmware = r.firmware;
    m.deviceName = r.deviceName;
    m.memorySize = r.memorySize;
    // Multiplying before the integer division keeps the fraction: 31116288 gives 18669772, where 3
    // / 5 alone would be 0.
    m.freeMemory = r.memorySize * 3 / 5;
    m.battery = "87,0";
    m.spectrumCommand = r.spectrumCommand;
    m.settings = r.settings;
    m.setupLength = r.setupLength;
    // The default record is 100 filler bytes without the layout mark; emptied, it gets made from
    // `settings`.
    m.setup.clear();
    // Each fixed answer still set would win over the generated one, so a new one added to SimModel
    // needs its reset here too.
    m.integrationPeriod.reset();
    m.spectrumType.reset();
    m.spectrum.reset();
    m.results.reset();
    m.averaged.reset();
    m.vibrations.reset();
    m.general.reset();
    m.clock.reset();
    return m;
}

// `row` stays the generic sound meter whatever `type` says, so base("1", "617") answers to the
// code 617 but has no vibration mode.
SimModel SimModel::base(std::string serial, std::string type) {
    SimModel m;
    m.serial = std::move(serial);
    m.type = std::move(type);
    return m;
}

SimModel SimModel::kx11(std::string serial, std::string subtype) {
    SimModel m = preset("611", std::move(serial));
    m.subtype = std::move(subtype);
    return m;
}

// These codes must match the table's exactly; a mistyped one would quietly give the generic meter.
SimModel SimModel::kx13(std::string serial) { return preset("613", std::move(serial)); }
SimModel SimModel::kx17(std::string serial) { return preset("617", std::move(serial)); }
SimModel SimModel::kx19(std::string serial) { return preset("619", std::move(serial)); }
SimModel SimModel::kx20(std::string serial) { return preset("620", std::move(serial)); }
SimModel SimModel::kx24(std::string serial) { return preset("624", std::move(serial)); }
SimModel SimModel::kx40(std::string serial) { return preset("640", std::move(serial)); }
SimModel SimModel::kx53(std::string serial) { return preset("653", std::move(serial)); }
SimModel SimModel::kx63(std::string serial) { return preset("663", std::move(serial)); }
SimModel SimModel::kx64(std::string serial) { return preset("664", std::move(serial)); }

}  // namespace orva::sim
