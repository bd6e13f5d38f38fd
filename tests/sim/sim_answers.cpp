/*
 * Computes what a simulated meter answers: its setup, model queries, results, spectrum levels and
 * clock. Apart from the clock, answers depend only on the model passed in and, for measured
 * values, on a step number; no state is kept between calls. For results, the command is cut into
 * letters, and each letter becomes one value per profile or axis. For spectra, the layout is
 * worked out first, then every channel is filled to match it and turned into 16-bit hundredths.
 */
#include "sim/sim_answers.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/text.hpp"
#include "sim/sim_signal.hpp"

namespace orva::sim {

namespace {

std::string oneDecimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// %g drops trailing zeros, so 20.0 is sent as "20" and 3.15 as "3.15".
std::string shortest(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Frequency weightings (IEC 61672 closed forms), in dB.
double weightA(double f) {
    const double f2 = f * f;
    const double r =
        12194.0 * 12194.0 * f2 * f2 /
        ((f2 + 20.6 * 20.6) * std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + 12194.0 * 12194.0));
    // The constant brings the curve to about 0 dB at 1 kHz; the other two weightings end the same
    // way.
    return 20.0 * std::log10(r) + 2.0;
}

double weightC(double f) {
    const double f2 = f * f;
    const double r = 12194.0 * 12194.0 * f2 / ((f2 + 20.6 * 20.6) * (f2 + 12194.0 * 12194.0));
    return 20.0 * std::log10(r) + 0.06;
}

double weightB(double f) {
    const double f2 = f * f;
    const double r =
        12194.0 * 12194.0 * f2 * f / ((f2 + 20.6 * 20.6) * std::sqrt(f2 + 158.5 * 158.5) * (f2 + 12194.0 * 12194.0));
    return 20.0 * std::log10(r) + 0.17;
}

// By the meter's weighting code: 1 Z, 2 A, 3 C, 5 B, 6 LF (0 HP: flat here too).
double weighting(char code, double f) {
    // Code 6 falls to the default and leaves a spectrum flat, although weightingOffset gives it an
    // offset of its own.
    switch (code) {
        case '2':
            return weightA(f);
        case '3':
            return weightC(f);
        case '5':
            return weightB(f);
        default:
            return 0.0;
    }
}

// Where a weighting puts a broadband level against Z: for results without a spectrum.
double weightingOffset(char code) {
    // soundValue adds this to 54 dB: code 2 gives 54.0, code 3 gives 57.2, and a code not listed
    // gives 59.0.
    switch (code) {
        case '2':
            return 0.0;
        case '3':
            return 3.2;
        case '5':
            return 1.4;
        case '6':
            return 6.1;
        default:
            return 5.0;
    }
}

// Adds levels as energies: two of 60 dB make about 63. An empty list gives 0 instead of the
// logarithm of zero.
double energySum(const std::vector<double>& levels) {
    double e = 0;
    for (double l : levels) e += std::pow(10.0, l / 10.0);
    return e > 0 ? 10.0 * std::log10(e) : 0.0;
}

std::int16_t hundredths(double level) {
    // 54.32 dB becomes 5432. The clamp comes before the cast, since converting a double outside
    // the 16-bit range is undefined; the highest level that fits is 327.67 dB.
    const double v = std::round(level * 100.0);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Band mid frequencies of a fractional-octave range from its first nominal frequency.
std::vector<double> bandsFrom(double firstHz, int count, int perOctave) {
    std::vector<double> f;
    // Whole steps from 1 kHz, rounded because nominal frequencies are not exact: 0.8 Hz at three
    // per octave is -30.86, so -31, and the first band lies at 0.775 Hz.
    const double k0 = std::round(perOctave * std::log2(firstHz / 1000.0));
    for (int i = 0; i < count; ++i) f.push_back(1000.0 * std::pow(2.0, (k0 + i) / perOctave));
    return f;
}

// The 1/6- and 1/12-octave bands of the KX17 and KX19: full range from about 0.7 Hz, audio
// range from about 20 Hz, both up to about 21 kHz.
std::vector<double> fractionalBands(int perOctave, bool audio) {
    // The ends are band numbers counted from 1 kHz. Any division but 6 takes the numbers for 12.
    const int first = perOctave == 6 ? (audio ? -34 : -63) : (audio ? -68 : -126);
    const int last = perOctave == 6 ? 26 : 53;
    std::vector<double> f;
    // The 2k + 1 sets the bands half a step off 1 kHz: with six per octave, k = 0 gives about 1059
    // Hz and k = -63 about 0.75 Hz.
    for (int k = first; k <= last; ++k) f.push_back(1000.0 * std::pow(10.0, 0.3 * (2 * k + 1) / (2.0 * perOctave)));
    return f;
}

// The first bands of the KX63 1/3-octave spectrum, by its lowest band.
int offsetOfLowestBand(double hz) {
    static const double bands[] = {0.8, 1.0, 1.25, 1.6, 2.0, 2.5, 3.15, 4.0, 5.0, 6.3, 8.0, 10.0, 12.5, 16.0, 20.0};
    // The index is also the number of bands to leave out: 1.0 Hz gives 1, 3.15 Hz gives 6. A
    // frequency not in the table gives 0, which keeps them all.
    for (int i = 0; i < static_cast<int>(std::size(bands)); ++i)
        if (std::abs(bands[i] - hz) < 1e-9) return i;
    return 0;
}

// The letters that resultsAnswer leaves out when the setup has no rolling times.
bool isRollingLetter(char letter) {
    return letter == 'g' || letter == 'G' || letter == 'h' || letter == 'o' || letter == 'O';
}

bool isVibrationMeter(const SimModel& m) { return m.row->kind == SimMeterKind::vibration; }

// --- levels of one channel at one step ---

// The unweighted level of a sound band: a broad hump around a few hundred hertz that drifts.
double soundBand(const SimSignal& s, double f, std::size_t band, std::uint64_t step) {
    // The top is 56 dB at 400 Hz, falling 2.6 dB per octave to both sides and 4 dB more per octave
    // above 8 kHz: 800 Hz gives 53.4.
    const double shape = 56.0 - 2.6 * std::abs(std::log2(f / 400.0)) - (f > 8000 ? 4.0 * std::log2(f / 8000.0) : 0);
    // The first term changes with the band; the second has the same arguments for all bands of a
    // step.
    return s.level(1000 + band, step, std::max(shape, 8.0), 1.5) + s.level(999, step, 0.0, 2.5);
}

// A vibration band of one axis: a resonance near 16 Hz over a falling floor.
double vibrationBand(const SimSignal& s, double f, std::size_t band, int axis, std::uint64_t step) {
    static const double axisOffset[] = {0.0, -2.0, 3.0};
    // 96 dB at 16 Hz, less 3.2 dB per octave away from it and never below 40. The axis counts from
    // 0 here, but from 1 in vibrationValue.
    const double shape = 96.0 - 3.2 * std::abs(std::log2(f / 16.0)) + axisOffset[axis % 3];
    return s.level(2000 + 100 * static_cast<std::uint64_t>(axis) + band, step, std::max(shape, 40.0), 1.2) +
           s.level(1999, step, 0.0, 1.5);
}

// An FFT line: a machine's running speed and harmonics, the mains line, a noise floor.
double fftLine(const SimSignal& s, double f, double floor, int axis, std::uint64_t step) {
    // Between 24.00 and 26.99 Hz, fixed by the seed. vibrationValue derives its 'd' result from
    // the same expression, so the two agree; change them together.
    const double running = 24.0 + static_cast<double>(mix(s.seed(), 77) % 300) / 100.0;
    double energy = std::pow(10.0, (floor + 1.5 * s.noise(3000 + static_cast<std::uint64_t>(axis),
                                                          step + static_cast<std::uint64_t>(f * 10))) /
                                       10.0);
    // Adds a peak as energy on top of what is there. At one width from its centre it is 3 dB down,
    // at two widths 12 dB.
    const auto peak = [&](double at, double level, double width) {
        const double d = (f - at) / width;
        energy += std::pow(10.0, (level - 3.0 * d * d) / 10.0);
    };
    // Harmonics get weaker and wider: before the drift, the first stands 37 dB over the floor on
    // axis 0, the eighth only 2 dB.
    for (int h = 1; h <= 8; ++h)
        peak(running * h, s.level(3100 + static_cast<std::uint64_t>(h), step, floor + 42.0 - 5.0 * h - 2.0 * axis, 2.0),
             1.2 + 0.2 * h);
    peak(50.0, floor + 25.0, 0.8);
    peak(100.0, floor + 18.0, 0.8);
    return 10.0 * std::log10(energy);
}

std::vector<double> channelLevels(const SimModel& m, const SimSpectrumLayout& layout, int axis, std::uint64_t step) {
    const SimSignal s(m.effectiveSeed());
    const bool vibration = m.vibrationMeasurement();
    // Kept without weighting or noise floor, because the totals below apply their own weightings
    // to these values.
    std::vector<double> raw;
    raw.reserve(layout.frequencies.size());
    for (std::size_t i = 0; i < layout.frequencies.size(); ++i) {
        const double f = layout.frequencies[i];
        if (layout.kind == SimSpectrumLayout::Kind::fft)
            raw.push_back(fftLine(s, f, vibration ? 58.0 : 18.0, axis, step));
        else if (vibration)
            raw.push_back(vibrationBand(s, f, i, axis, step));
        else
            raw.push_back(soundBand(s, f, i, step));
    }
    // Bands first, then the totals. What is appended here must agree in number with
    // valuesPerChannel().
    std::vector<double> out;
    out.reserve(layout.valuesPerChannel());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A sound spectrum is weighted by the setup's spectrum filter; totals use their own.
        const bool weighted = !vibration && layout.kind == SimSpectrumLayout::Kind::bands;
        const double level = raw[i] + (weighted ? weighting(m.settings.spectrumFilter, layout.frequencies[i]) : 0.0);
        // No band reads below the meter's own noise floor.
        out.push_back(std::max(level, 4.0 + s.noise(4000 + i, step)));
    }
    // Weights the bands from lo to hi, both included, and sums their energy. If no band lies in
    // the range the sum is 0.
    const auto total = [&](auto weight, double lo, double hi) {
        std::vector<double> w;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const double f = layout.frequencies[i];
            if (f >= lo && f <= hi) w.push_back(raw[i] + weight(f));
        }
        return energySum(w);
    };
    const auto flat = [](double) { return 0.0; };
    if (layout.totals == SimTotals::weighted) {
        // The order is A, C, unweighted; the limits take in every band.
        out.push_back(total(weightA, 0, 1e9));
        out.push_back(total(weightC, 0, 1e9));
        out.push_back(total(flat, 0, 1e9));
    } else if (layout.totals == SimTotals::bandLimited) {
        // Wf (motion sickness), Wd and Wm (whole body and building vibration), band limited.
        out.push_back(total(flat, 0.08, 0.63) - 1.0);
        // Flat up to 2 Hz, then 6 dB less per octave: 4 Hz loses 6 dB and 8 Hz loses 12.
        out.push_back(total([](double f) { return f > 2.0 ? -6.0 * std::log2(f / 2.0) : 0.0; }, 0.4, 100));
        out.push_back(total([](double f) { return f > 5.6 ? -6.0 * std::log2(f / 5.6) : 0.0; }, 0.8, 100));
    }
    if (layout.fftTotal) out.push_back(energySum(raw));
    return out;
}

// --- results ---

std::vector<std::string> requestItems(const std::string& command) {
    // Drops the three leading characters and the closing ";": "#2,R,M;" leaves "R,M". The length
    // check keeps the subtraction from wrapping on a shorter command.
    std::string body = command.size() >= 4 ? command.substr(3, command.size() - 4) : std::string();
    return body.empty() ? std::vector<std::string>{} : splitText(body, ',');
}

double soundValue(const SimModel& m, char letter, const SimProfile& p, int profile, std::uint64_t step) {
    const SimSignal s(m.effectiveSeed());
    // Each profile has 64 signal numbers to itself, so its values vary apart from those of the
    // other profiles.
    const auto ch = static_cast<std::uint64_t>(profile) * 64;
    // Most letters are derived from this one level, so the values of a profile rise and fall
    // together within a step.
    const double leq = s.level(ch, step, 54.0 + weightingOffset(p.weighting), 4.0);
    // At least 1, since it divides the step below and an unreadable period counts as 0 seconds.
    const double period = std::max(1, periodSeconds(m.settings.integrationPeriod));
    switch (letter) {
        case 'S':
            return leq + 2.0 * s.noise(ch + 1, step);
        case 'M':
            return leq + 8.5 + 1.5 * s.noise(ch + 2, step);
        case 'N':
            return leq - 9.0 + 1.0 * s.noise(ch + 3, step);
        case 'P':
            // Swaps the profile's weighting for that of the peak: with weighting 2 and peak 3 the
            // result is leq + 21 + 3.2, plus noise.
            return leq + 21.0 + weightingOffset(p.peak) - weightingOffset(p.weighting) + s.noise(ch + 4, step);
        case 'R':
            return leq;
        case 'U':
            // Grows through the integration period and then starts again: with 60 seconds, nothing
            // is added at step 60 and about 17.8 dB at step 119.
            return leq + 10.0 * std::log10(static_cast<double>(step % static_cast<std::uint64_t>(period)) + 1.0);
        case 'Y':
            return leq + 2.2 + 0.5 * s.noise(ch + 5, step);
        case 'Z':
            return leq + 3.1 + 0.5 * s.noise(ch + 6, step);
        case 'g':
        case 'o':
            // The letters sharing a case have the same arguments and so the same value. This pair
            // gets a spread of 1.5, the slower group below 0.8.
            return s.level(ch + 7, step, 54.0 + weightingOffset(p.weighting), 1.5);
        case 'G':
        case 'h':
        case 'O':
            return s.level(ch + 8, step, 54.5 + weightingOffset(p.weighting), 0.8);
        default:
            return leq;
    }
}

double vibrationValue(const SimModel& m, char letter, int axis, std::uint64_t step) {
    static const double axisBase[] = {100.0, 98.0, 103.0};
    const SimSignal s(m.effectiveSeed());
    const auto ch = 500 + static_cast<std::uint64_t>(axis) * 64;
    // Axes count from 1, so axis 1 takes the first base level.
    const double rms = s.level(ch, step, axisBase[(axis - 1) % 3], 3.0);
    switch (letter) {
        case 'R':
            return rms;
        case 'P':
            return rms + 3.5 + 0.5 * s.noise(ch + 1, step);
        case 'M':
            return rms + 6.0 + 0.5 * s.noise(ch + 2, step);
        case 'Q':
            return rms + 9.5 + 0.5 * s.noise(ch + 3, step);
        case 'O':
            return rms + 5.0 + 0.5 * s.noise(ch + 4, step);
        case 't':
            return rms + 4.0;
        case 'r':
            return rms - 2.0;
        case 'f':
            return rms - 1.0;
        case 'c':
            return rms - 4.0;
        case 's':
            return rms + 1.0;
        case 'H':
            return rms + 5.0;
        case 'F':
            // This letter and 'd' do not follow the axis level: they are given on a scale of their
            // own.
            return 11.5 + s.noise(ch + 5, step);
        case 'd':
            return 24.0 + static_cast<double>(mix(s.seed(), 77) % 300) / 100.0 + 0.1 * s.noise(ch + 6, step);
        default:
            return rms;
    }
}

}  // namespace

std::size_t SimSpectrumLayout::valuesPerChannel() const {
    // Must count exactly what channelLevels appends: one value per frequency, three for either
    // kind of totals, one for the FFT total.
    std::size_t n = frequencies.size();
    if (totals != SimTotals::none) n += 3;
    if (fftTotal) n += 1;
    return n;
}

// Seconds of a period such as "15m" (900) or "1h" (3600). Anything that is not a whole number and
// a known unit gives 0, which callers must guard before dividing.
int periodSeconds(const std::string& period) {
    if (period.size() < 2) return 0;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(period.data(), period.data() + period.size() - 1, value);
    // The digits must reach right up to the unit, so "1.5m" is refused instead of being read as 1.
    if (ec != std::errc() || ptr != period.data() + period.size() - 1) return 0;
    switch (period.back()) {
        case 's':
            return value;
        case 'm':
            return value * 60;
        case 'h':
            return value * 3600;
        default:
            return 0;
    }
}

SimSpectrumLayout spectrumLayout(const SimModel& m) {
    const SimModelRow& row = *m.row;
    const SimSettings& s = m.settings;
    SimSpectrumLayout l;
    l.kind = SimSpectrumLayout::Kind::bands;
    l.channels = isVibrationMeter(m) ? row.axes : 1;
    const bool fractional = s.spectrumType == "15" || s.spectrumType == "16";
    // Tested before the spectrum types, so an FFT setup gets lines whatever its type code gives
    // below.
    if (s.isFFT()) {
        l.kind = SimSpectrumLayout::Kind::fft;
        // Line i lies at i times the separation, so the first line is at 0 Hz.
        for (int i = 0; i < s.fftLines; ++i) l.frequencies.push_back(s.fftSeparation() * i);
        // The KX17 and KX19 end their FFT with the total level; the monitors send three axes.
        l.fftTotal = !isVibrationMeter(m);
    } else if (fractional && row.kind == SimMeterKind::soundAndVibration) {
        // Type 15 means six bands per octave and 16 means twelve. Only the 619 can be narrowed to
        // the audio range.
        l.frequencies = fractionalBands(s.spectrumType == "15" ? 6 : 12, m.type == "619" && s.audioBand);
        l.totals = SimTotals::weighted;
    } else if (s.spectrumType == "2" || s.spectrumType == "102") {
        l.frequencies = bandsFrom(row.octave.firstHz, row.octave.bands, 1);
        l.totals = row.totals;
    } else if (row.totals == SimTotals::none && isVibrationMeter(m)) {
        // The monitors' 1/3-octave spectrum starts at the band their separation names.
        const int offset = offsetOfLowestBand(s.lowestBand);
        // The full row is built first and then cut, so the remaining bands keep their frequencies:
        // a lowest band of 1.0 Hz drops one. The row must have at least as many bands as are
        // dropped.
        l.frequencies = bandsFrom(0.8, row.third.bands, 3);
        l.frequencies.erase(l.frequencies.begin(), l.frequencies.begin() + offset);
    } else if (s.spectrumType == "3" || s.spectrumType == "103") {
        l.frequencies = bandsFrom(row.third.firstHz, row.third.bands, 3);
        l.totals = row.totals;
    } else {
        // A type that no branch knows leaves no frequencies, and spectrumLevels then returns an
        // empty list.
        l.kind = SimSpectrumLayout::Kind::none;
    }
    return l;
}

std::string generalAnswer(const SimModel& m) {
    const SimSettings& s = m.settings;
    std::vector<std::string> items{"D" + s.integrationPeriod, "M" + s.spectrumType};
    if (!isVibrationMeter(m)) {
        items.push_back(std::string("f") + s.spectrumFilter);
        const auto n = s.profiles.size();
        // A dosimeter repeats the L item for each profile with its number, "L3:1", "L3:2"; other
        // sound meters send it once without one.
        if (m.row->kind == SimMeterKind::dosimeter) {
            for (std::size_t p = 1; p <= n; ++p)
                items.push_back("L" + std::to_string(s.leqIntegration) + ":" + std::to_string(p));
        } else {
            items.push_back("L" + std::to_string(s.leqIntegration));
        }
        // Profiles are numbered from 1 in the answer but stored from 0.
        for (std::size_t p = 1; p <= n; ++p) {
            const SimProfile& pr = s.profiles[p - 1];
            const std::string at = ":" + std::to_string(p);
            items.push_back(std::string("F") + pr.weighting + at);
            items.push_back(std::string("C") + pr.detector + at);
            items.push_back(std::string("J") + pr.peak + at);
        }
    }
    items.push_back("Xa" + std::to_string(s.referenceLevel));
    if (m.type == "619") items.push_back(s.audioBand ? "A1" : "A0");
    // Last: an item no setup parser reads, since the closing ";" stays on the last item.
    items.push_back("W" + m.firmware);
    std::string reply = "#1";
    for (const auto& item : items) reply += "," + item;
    return reply + ";";
}

std::optional<std::string> modelQueryAnswer(const SimModel& m, const std::string& command) {
    for (const auto& [query, reply] : m.row->queries) {
        // The command must equal a query of the model's row to the letter. If none does, the
        // caller gets nullopt, not an empty answer.
        if (query != command) continue;
        const SimSettings& s = m.settings;
        const auto rolling = [&](std::size_t i) {
            return i < s.rollingTimes.size() ? std::to_string(s.rollingTimes[i]) : std::string("?");
        };
        const auto minutes = [&](std::size_t i) {
            // Whole minutes are shortened, 900 to "15m", while 90 stays "90". A rolling time that
            // is not set reads "?".
            if (i >= s.rollingTimes.size()) return std::string("?");
            const int t = s.rollingTimes[i];
            return t % 60 == 0 ? std::to_string(t / 60) + "m" : std::to_string(t);
        };
        static const std::pair<int, char> spans[] = {{20000, '1'}, {10000, '2'}, {5000, '3'}, {2500, '4'}, {1250, '5'},
                                                     {625, '6'},   {312, '7'},   {156, '8'},  {78, '9'}};
        static const std::pair<int, char> lines[] = {{1600, '0'}, {800, '1'}, {400, '2'}};
        char span = '0';
        // The cast cuts off the fraction, so a span of 312.5 Hz matches 312. A span outside the
        // table keeps '0', as a line count outside its table keeps '3'.
        for (const auto& [hz, key] : spans)
            if (static_cast<int>(s.fftSpan) == hz) span = key;
        char lineKey = '3';
        for (const auto& [count, key] : lines)
            if (s.fftLines == count) lineKey = key;
        // The same field means different things by mode: {FR} is the line separation of an FFT,
        // otherwise the lowest band.
        const std::pair<std::string, std::string> fields[] = {
            {"{r0m}", minutes(0)},
            {"{r0}", rolling(0)},
            {"{r1}", rolling(1)},
            {"{Z}", s.vibrationMode ? "0" : "1"},
            {"{span}", std::string(1, span)},
            {"{lines}", std::string(1, lineKey)},
            {"{FR}", shortest(s.isFFT() ? s.fftSeparation() : s.lowestBand)},
            {"{CC}", s.isFFT() ? "1" : "3"},
        };
        std::string out = reply;
        for (const auto& [field, value] : fields) {
            // Replaces every occurrence, searching from the start each time. This ends because no
            // value contains its own field name.
            for (auto at = out.find(field); at != std::string::npos; at = out.find(field))
                out.replace(at, field.size(), value);
        }
        return out;
    }
    return std::nullopt;
}

std::string resultsAnswer(const SimModel& m, const std::string& command, std::uint64_t step) {
    std::vector<std::string> items = requestItems(command);
    // A leading "a" asks for averaged results and a trailing "?" for vibration. Both are taken off
    // before the letters are read, or they would be answered as values.
    const bool averaged = !items.empty() && items.front() == "a";
    if (averaged) items.erase(items.begin());
    const bool vibrationRequest = !items.empty() && items.back() == "?";
    if (vibrationRequest) items.pop_back();
    std::vector<char> letters;
    for (const auto& item : items)
        if (!item.empty()) letters.push_back(item.front());
    if (averaged) {
        // The averaged results belong to the last completed integration period.
        const auto period = static_cast<std::uint64_t>(std::max(1, periodSeconds(m.settings.integrationPeriod)));
        // Rounds down to the start of the period: with 60 seconds, step 130 becomes 120. Averaged
        // values therefore stay the same until the next period begins.
        step = step / period * period;
    }
    const bool vibration = vibrationRequest || m.vibrationMeasurement();
    std::string reply = averaged ? "#2,a" : "#2";
    if (vibration) {
        // At least one group is written, even for a model whose row has no axes.
        for (int axis = 1; axis <= std::max(1, m.row->axes); ++axis) {
            reply += "," + std::to_string(axis);
            for (char letter : letters)
                reply += "," + std::string(1, letter) + oneDecimal(vibrationValue(m, letter, axis, step));
        }
    } else {
        const auto& profiles = m.settings.profiles;
        const std::size_t n = std::max<std::size_t>(1, profiles.size());
        for (std::size_t p = 1; p <= n; ++p) {
            // A setup without profiles still answers for profile 1, with default settings.
            const SimProfile profile = p <= profiles.size() ? profiles[p - 1] : SimProfile{};
            reply += "," + std::to_string(p);
            for (char letter : letters) {
                // A meter without rolling Leqs has no value for their letters.
                if (isRollingLetter(letter) && m.settings.rollingTimes.empty()) continue;
                reply += "," + std::string(1, letter) +
                         oneDecimal(soundValue(m, letter, profile, static_cast<int>(p), step));
            }
        }
    }
    return reply + ";";
}

std::vector<std::int16_t> spectrumLevels(const SimModel& m, std::uint64_t step) {
    const SimSpectrumLayout layout = spectrumLayout(m);
    std::vector<std::int16_t> out;
    if (layout.kind == SimSpectrumLayout::Kind::none) return out;
    out.reserve(layout.values());
    // Channels follow one another: all bands and totals of the first axis, then those of the next.
    for (int axis = 0; axis < layout.channels; ++axis) {
        for (double level : channelLevels(m, layout, axis, step)) out.push_back(hundredths(level));
    }
    return out;
}

std::string clockAnswer() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm t{};
    // The time is UTC, whatever time zone the machine is set to.
    gmtime_r(&now, &t);
    char buf[64];
    // tm counts months from 0 and years from 1900, hence the additions. Numbers are not padded:
    // 09:05:03 on 2 January 2030 gives "#7,RT,9,5,3,2,1,2030;".
    std::snprintf(buf, sizeof buf, "#7,RT,%d,%d,%d,%d,%d,%d;", t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900);
    return buf;
}

}  // namespace orva::sim
