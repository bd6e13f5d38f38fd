// One KX17 poll: setup, results, averaged results and spectrum parsed into a Measurement and
// rendered as the results, averaged-results and spectrum entries of the reading requests, to
// the text clients get. Prints ns per poll and what 50 meters polled once a second cost of one
// core. The *Reference rows render as the replies were first rendered (a JSON value per number),
// to show the two side by side in one run. Targets: the FFT poll under 0.4 ms, the
// one-third-octave poll under 60 us.

#include <benchmark/benchmark.h>

#include "actions/meter_rendering.hpp"
#include "core/client_json.hpp"
#include "measurement/measurement.hpp"

namespace {

using namespace orva;

MeasurementAnswers kx17Poll(std::size_t bands, bool fft) {
    MeasurementAnswers a;
    a.deviceInfo.serial = "12345";
    a.deviceInfo.type = "617";
    a.deviceInfo.name = "KX 17";
    a.general = "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J1:3,L0,D15m,f2,Xa1;";
    a.values =
        "#2,1,R45.3,M60.1,N30.2,S44.0,P90.1,U70.2,Y50.0,Z46.1,g50.2,h51.0,"
        "2,R46.3,M61.1,N31.2,S45.0,P91.1,U71.2,Y51.0,Z47.1,g51.2,h52.0,"
        "3,R47.3,M62.1,N32.2,S46.0,P92.1,U72.2,Y52.0,Z48.1,g52.2,h53.0;";
    a.averaged = a.values;
    SpectrumData s;
    // Levels as the meters send them, in hundredths of a dB (see decodeSpectrumLevels).
    for (std::size_t i = 0; i < bands; ++i) s.levels.push_back(static_cast<double>(3000 + (i % 50) * 37) / 100.0);
    s.separation = fft ? 3.125 : 0.0;
    s.isFFT = fft;
    a.spectrumval = s;
    a.spectrumtype = fft ? "6" : "3";
    a.status = "1";
    a.rollingtimes = {900, 3600};
    return a;
}

// The three entries as the reading requests write them, to their client text.
std::size_t render(const Measurement& m) {
    const auto unit = targetUnit(m.context, false);
    const NameFilter all = [](std::string_view) { return true; };
    std::size_t bytes = dumpClientJson(liveResultsEntry(m, false, all, unit)).size();
    bytes += dumpClientJson(liveResultsEntry(m, true, all, unit)).size();
    bytes += dumpClientJson(liveSpectrumEntry(m, unit)).size();
    return bytes;
}

std::size_t renderReference(const Measurement& m) {
    std::size_t bytes = m.get().toJson().dump().size();
    bytes += m.getaveraged().toJson().dump().size();
    bytes += m.get_spectrum().toJson().dump().size();
    return bytes;
}

template <std::size_t (*Render)(const Measurement&)>
void poll(benchmark::State& state, std::size_t bands, bool fft) {
    const MeasurementAnswers answers = kx17Poll(bands, fft);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Measurement m(answers);
        m.parse();
        bytes += Render(m);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["ns_per_poll"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // 50 meters, one poll per second each: the share of one core, in percent.
    state.counters["core_pct_50_meters"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / 5000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The two halves of a poll, to see where its time goes.
void Kx17ParseOnly(benchmark::State& state) {
    const MeasurementAnswers answers = kx17Poll(38, false);
    for (auto _ : state) {
        Measurement m(answers);
        m.parse();
        benchmark::DoNotOptimize(m.values.size());
    }
}

void Kx17RenderOnly(benchmark::State& state) {
    Measurement m(kx17Poll(38, false));
    m.parse();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes += render(m);
        benchmark::DoNotOptimize(bytes);
    }
}

void Kx17PollThirdOctave(benchmark::State& state) { poll<render>(state, 38, false); }
void Kx17PollFft1600Lines(benchmark::State& state) { poll<render>(state, 1601, true); }
void Kx17PollThirdOctaveReference(benchmark::State& state) { poll<renderReference>(state, 38, false); }
void Kx17PollFft1600LinesReference(benchmark::State& state) { poll<renderReference>(state, 1601, true); }

BENCHMARK(Kx17PollThirdOctave);
BENCHMARK(Kx17ParseOnly);
BENCHMARK(Kx17RenderOnly);
BENCHMARK(Kx17PollFft1600Lines);
BENCHMARK(Kx17PollThirdOctaveReference);
BENCHMARK(Kx17PollFft1600LinesReference);

}  // namespace

BENCHMARK_MAIN();
