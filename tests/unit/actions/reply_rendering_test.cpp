// The reading replies written straight to text against the replies as they were first rendered
// (every value a JSON value, conversion on copies): the client text must be the same, byte for
// byte, for every stored answer of the table, in every unit and over history windows with gaps,
// unrenderable seconds and seconds of other kinds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "actions/get_historical_results_action.hpp"
#include "actions/get_historical_spectrum_action.hpp"
#include "actions/get_results_action.hpp"
#include "actions/get_spectrum_action.hpp"
#include "actions/history_answer.hpp"
#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "core/client_json.hpp"
#include "measurement/meteo_values.hpp"
#include "measurement/spectrum_parser.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/reference_rendering.hpp"

namespace orva {
namespace {

using namespace orva::test;

// Records, fake store and registry must all use this one serial for a request to reach the record
// under test.
constexpr const char* kSerial = "SER1";

// A ramp that repeats every 50 levels, with half a hundredth added at every seventh index so that
// rounding to two decimals is put to work. From 30.0, index 0 gives 30.005, index 1 gives 30.37,
// index 7 gives 32.595 and index 50 is back at 30.0.
std::vector<double> levels(std::size_t n, double first = 30.0) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i % 50) * 0.37 + (i % 7 == 0 ? 0.005 : 0.0);
    return v;
}

// Levels as the meters send them (hundredths of a dB), across the whole range, with both zeros.
std::vector<double> meterLevels() {
    std::vector<std::uint8_t> bytes;
    for (int raw = -32768; raw <= 32767; raw += 257) {
        for (int near : {raw, raw + 1, raw + 100}) {
            // The last step starts at 32767, where adding 1 or 100 would leave the 16-bit range
            // and wrap to a negative level, so the value is capped first. The word is then stored
            // low byte first: -32768 becomes 00 80.
            const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::min(near, 32767)));
            bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    auto v = decodeSpectrumLevels(bytes.data(), bytes.size());
    // The stepping passes over zero, going from -29 straight to 128, so both zeros and the
    // smallest levels are added by hand. 327.67 and -327.68 are the ends of the 16-bit range in
    // hundredths, and 45.305 is finer than a hundredth.
    v.insert(v.end(), {0.0, -0.0, 0.01, -0.01, 1.0, -1.0, 327.67, -327.68, 45.3, 45.305});
    return v;
}

// One row of the table: the raw answers of a meter before parsing. `kind` goes into both the
// answers and the context, and an absent `spectrum` stands for a record without one. Rows that set
// `name` use quotes, non-ASCII letters or a byte that is not valid UTF-8, so that string escaping
// is compared too.
struct StoredAnswer {
    const char* note;
    const char* type;
    MeasurementType kind;
    const char* general;
    const char* results;
    std::optional<SpectrumData> spectrum;
    const char* spectrumType;
    const char* name = "KX";
};

// Tests pick rows by position: 0, 1, 5 and 10, where 10 is the row without a spectrum and 1 the
// FFT with 1601 levels. Adding a row before these changes what those tests cover. The history test
// also pairs each row with the one after it.
std::vector<StoredAnswer> storedAnswers() {
    // Takes its own copy of the levels and needs at least four of them, since it overwrites index
    // 3.
    auto withGap = [](std::vector<double> v) {
        v[3] = std::nan("");
        return v;
    };
    auto withHuge = [](std::vector<double> v) {
        v[1] = 7000.0;  // no finite velocity: the band keeps its reading
        return v;
    };
    return {
        {"KX17 one-third octave", "617", MeasurementType::SOUND, "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;",
         "#2,1,R45.3,M60.1,N,S1,U0,P90.1,g50.25,h51.0,2,R46.3,M61;", SpectrumData{levels(38), 0.0, false}, "3"},
        {"KX17 FFT of 1600 lines", "617", MeasurementType::SOUND, "#1,F2:1,C1:1,L0,D1m;", "#2,1,R45.3,M60.1;",
         SpectrumData{levels(1601), 3.125, true}, "6"},
        {"KX19 sixth octave, audio range", "619", MeasurementType::SOUND, "#1,A1,F2:1,C1:1,L1,D1h,f0,Xa3;",
         "#2,1,R45.3;", SpectrumData{levels(64), 0.0, false}, "15"},
        {"KX19 twelfth octave, full range", "619", MeasurementType::SOUND, "#1,A0,F2:1,C1:1,L1,D1h;", "#2,1,R45.3;",
         SpectrumData{levels(131), 0.0, false}, "16"},
        {"KX24 one-third octave with its 1.60k", "624", MeasurementType::SOUND, "#1,F2:1,C1:1,L0,D15m;",
         "#2,1,R45.3,M60.1,P90.1;", SpectrumData{withGap(levels(31)), std::nullopt, std::nullopt}, "3",
         "Mess\"ger\xc3\xa4t \xe2\x98\x83"},
        {"KX20 three axes, a level missing, a level too high", "620", MeasurementType::VIBRATION, "#1,D10m,M3,W1.02;",
         "#2,1,R95.2,O80,2,R90;", SpectrumData{withHuge(withGap(levels(108, 60.0))), 0.0, false}, "3"},
        {"KX20 octave bands", "620", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,R95.2;",
         SpectrumData{levels(42, 60.0), 0.0, false}, "2", "bad \xff name"},
        {"KX63 one-third octave from 0.8 Hz", "663", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,d12.5,R100;",
         SpectrumData{levels(48, 70.0), 0.8, false}, "3"},
        {"KX64 FFT", "664", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,R100;",
         SpectrumData{withGap(levels(300, 70.0)), 1.5625, true}, "6"},
        {"KX17 in vibration mode", "617", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,R120,P100,M140;",
         SpectrumData{levels(38, 100.0), 0.0, false}, "3"},
        {"KX63 without a spectrum", "663", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,R100;", std::nullopt, "3"},
        {"KX40 with an unknown band count", "640", MeasurementType::SOUND, "#1,F2:1;", "#2,1,Rnan,Minf,P?;",
         SpectrumData{levels(5), 0.0, false}, "0"},
        {"KX17 FFT, levels as the meter sends them", "617", MeasurementType::SOUND, "#1,F2:1,C1:1,L0,D1m;",
         "#2,1,R45.3;", SpectrumData{meterLevels(), 3.125, true}, "6"},
        {"KX64 FFT, levels as the meter sends them", "664", MeasurementType::VIBRATION, "#1,D10m;", "#2,1,R100;",
         SpectrumData{meterLevels(), 1.5625, true}, "6"},
    };
}

// Builds a parsed record from a row. A `time` of 0.0 means that the context keeps its default
// time, so history windows pass nonzero times.
std::shared_ptr<const Measurement> measured(const StoredAnswer& a, double time = 0.0) {
    MeasurementAnswers answers;
    answers.deviceInfo = DeviceIdentity{kSerial, a.type, "1", a.name};
    answers.general = a.general;
    answers.values = a.results;
    // These levels differ from the current values in the table, so a reply that mixed up averaged
    // and current values would not match.
    answers.averaged = "#2,1,R44.0,M49.5;";
    answers.spectrumval = a.spectrum;
    answers.spectrumtype = a.spectrumType;
    answers.status = "1";
    answers.measurementType = a.kind;
    MeasurementContext context;
    context.deviceInfo = answers.deviceInfo;
    context.type = a.kind;
    if (time != 0.0) context.time = time;
    auto m = std::make_shared<Measurement>(answers, context);
    // Parsing has to happen here, while the record is still mutable; callers only get a const one.
    m->parse();
    return m;
}

// A record that was never parsed (a placeholder) and a reading of the weather station.
std::shared_ptr<const Measurement> placeholder() {
    MeasurementAnswers answers;
    answers.deviceInfo = DeviceIdentity{kSerial, "617", "1", "KX17"};
    return std::make_shared<Measurement>(answers);
}

std::shared_ptr<const Measurement> weather() {
    MeasurementAnswers answers;
    answers.deviceInfo = DeviceIdentity{kSerial, "", "", "GMX600"};
    answers.measurementType = MeasurementType::METEO;
    auto m = std::make_shared<Measurement>(answers);
    ProfileValues values;
    values[1] = {std::make_shared<MeteoValue>(RawValue(21.5), "\u00b0C", "Temperature"),
                 std::make_shared<MeteoValue>(RawValue("x"), "%", "Humidity")};
    // The weather values are set directly instead of parsed from an answer string. One of them is
    // text rather than a number, so both sorts of value get rendered.
    m->setValues(values);
    return m;
}

// The client text of a request run through `action`, and the envelope with "Response" replaced
// by what the reference renderer makes of the same seconds.
struct Texts {
    std::string written;
    std::string reference;
};

// Both texts share the envelope the action produced, so a difference between them can only come
// from "Response". The other envelope fields are therefore not checked by this comparison.
Texts runBoth(Action& action, json params, json referenceResponse) {
    Request request(json{{"Request", action.name()}, {"Params", std::move(params)}}, std::string("127.0.0.1"));
    action.execute(request, {});
    request.process_response();
    Texts texts;
    texts.written = dumpClientJson(request.get_response());
    // This must be a copy taken after `process_response`, so that the reference carries the same
    // finished envelope.
    json envelope = request.get_response();
    envelope["Response"] = std::move(referenceResponse);
    texts.reference = dumpClientJson(envelope);
    return texts;
}

// The tests look only at whether "vibrationsDB" is present, not at its value, so an entry that
// sets it to false would still make the reference convert as if it were true. The name list mixes
// values from different kinds of record with one made-up name.
const json kParams[] = {json::object(), json{{"vibrationsDB", true}},
                        json{{"results", {"LAeq", "aw X", "Temperature", "nothing"}}}};

// Each record is put alone into a new store and asked for under each parameter set, as current and
// averaged values and then as a spectrum. The expectation is computed from the same record through
// the reference renderer.
TEST(ReplyRendering, LiveRepliesAsTheReferenceWritesThem) {
    std::vector<std::shared_ptr<const Measurement>> records{placeholder(), weather()};
    for (const auto& a : storedAnswers()) records.push_back(measured(a));
    for (const auto& m : records) {
        auto store = std::make_shared<FakeStore>();
        store->setLatest(kSerial, m);
        const std::vector<RegisteredDevice> registry{{kSerial, nullptr, m->context.type != MeasurementType::METEO}};
        // The listing refers to `registry` by reference, so the actions using it must not outlive
        // this pass of the loop.
        const DeviceListing listing = [&] { return registry; };
        for (const auto& params : kParams) {
            const bool vibrationsDB = params.contains("vibrationsDB");
            const ResultNameFilter filter(paramOr(params, "results"));
            const auto unit = targetUnit(m->context, vibrationsDB);
            const std::string note =
                m->context.deviceInfo.name + " " + m->context.deviceInfo.type + " " + params.dump();

            for (const bool averaged : {false, true}) {
                json p = params;
                p["average"] = averaged;
                MeasurementReply reply = averaged ? m->getaveraged() : m->get();
                // The reference renderer knows nothing of the name filter, so unwanted and null
                // values are removed before it sees the reply.
                std::erase_if(reply.results, [&](const auto& v) { return !v || !filter.wants(v->name); });
                GetResultsAction results(listing, store, nullptr);
                const Texts texts = runBoth(results, p, json::array({reference::liveEntry(std::move(reply), unit)}));
                EXPECT_EQ(texts.written, texts.reference) << note << " averaged " << averaged;
            }

            if (m->context.type == MeasurementType::METEO) continue;
            json expected;
            try {
                // No name filter is applied here: a request with "results" is expected to get the
                // whole spectrum.
                expected = reference::liveEntry(m->get_spectrum(), unit);
            } catch (const std::exception& error) {
                // A record whose spectrum throws is expected to yield a failure entry with the
                // error's text, not to fail the whole request.
                expected = failedEntry(kSerial, failureText(error));
            }
            getSpectrumAction spectrum(listing, store, nullptr);
            const Texts texts = runBoth(spectrum, params, json::array({expected}));
            EXPECT_EQ(texts.written, texts.reference) << note << " spectrum";
        }
    }
}

// Each window is stored as the history of one meter, and the action's text is compared with the
// reference built from the same vector. Results are checked with and without averaging, spectra
// with two pass sizes.
TEST(ReplyRendering, HistoriesAsTheReferenceWritesThem) {
    // Windows of one meter: the same model second after second, with empty seconds, a second
    // whose spectrum cannot be rendered, seconds of another kind and a name first met late.
    const auto answers = storedAnswers();
    std::vector<std::vector<std::shared_ptr<const Measurement>>> windows;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        // The neighbouring row stands in for a change of setup or kind in the middle of a window;
        // the last row wraps round to the first.
        const auto& other = answers[(i + 1) % answers.size()];
        windows.push_back(
            {measured(a, 100.0), nullptr, measured(a, 102.0), measured(other, 103.0), nullptr, measured(a, 105.0)});
    }
    // With no second shown, the reference has no header and gives only an empty "results" list.
    windows.push_back({nullptr, nullptr});
    windows.push_back({weather(), nullptr, weather()});
    windows.push_back({placeholder(), measured(answers[0], 1.0), placeholder()});
    // The outer seconds have no spectrum and the middle one has. If only the middle second
    // renders, the reference gives each band null, its level, null: the name is met late and then
    // missing again.
    windows.push_back({measured(answers[10], 1.0), measured(answers[5], 2.0), measured(answers[10], 3.0)});

    for (const auto& window : windows) {
        auto store = std::make_shared<FakeStore>();
        store->setHistory(kSerial, window);
        const std::vector<RegisteredDevice> registry{{kSerial, nullptr, true}};
        // Taken by value, because the period and averaging flag are written into it while the
        // shared parameter sets must stay unchanged.
        for (json params : kParams) {
            params["period"] = 3600;
            const bool vibrationsDB = params.contains("vibrationsDB");
            const ResultNameFilter filter(paramOr(params, "results"));
            // The window's index is found by pointer arithmetic, which works only because the loop
            // takes the elements by reference.
            const std::string note = std::to_string(&window - windows.data()) + " " + params.dump();

            for (const bool averaged : {false, true}) {
                params["average"] = averaged;
                const reference::SecondRenderer render = [&](const Measurement& second, MeasurementReply& reply,
                                                             std::vector<bool>& converted) {
                    reply = averaged ? second.getaveraged() : second.get();
                    std::erase_if(reply.results, [&](const auto& v) { return !v || !filter.wants(v->name); });
                    // Conversion comes after the filtering, so the flags line up with the values
                    // that remain. The reverse order would attach them to the wrong names.
                    reference::convertValues(reply.results, targetUnit(second.context, vibrationsDB), &converted);
                    return true;
                };
                getHistoricalResultsAction results(store, nullptr);
                const Texts texts = runBoth(results, params, json::array({reference::historyObject(window, render)}));
                EXPECT_EQ(texts.written, texts.reference) << note << " averaged " << averaged;
            }

            // This renderer ignores averaging, although `params` still carries "average" as true
            // from the loop above; the spectrum text is expected not to depend on it.
            const reference::SecondRenderer render = [&](const Measurement& second, MeasurementReply& reply,
                                                         std::vector<bool>& converted) {
                // A weather reading has no spectrum to show, so its second becomes a gap in every
                // band.
                if (second.context.type == MeasurementType::METEO) return false;
                reply = second.get_spectrum();
                reference::convertValues(reply.results, targetUnit(second.context, vibrationsDB), &converted);
                return true;
            };
            // In one pass, and in passes of a few bands over the same seconds.
            for (const std::size_t passBytes : {SpectrumColumns::kPassBytes, 7 * 3 * window.size() * 2}) {
                HistoryAnswers::Options options;
                // The small limit grows with the window: six seconds give 7 * 3 * 6 * 2 = 252
                // bytes. Both limits must lead to the same text, so splitting the bands into
                // passes may not show in the reply.
                options.passBytes = passBytes;
                getHistoricalSpectrumAction spectrum([&] { return registry; }, store, nullptr,
                                                     std::make_shared<HistoryAnswers>(options));
                const Texts texts = runBoth(spectrum, params, json::array({reference::historyObject(window, render)}));
                EXPECT_EQ(texts.written, texts.reference) << note << " spectrum in passes of " << passBytes;
            }
        }
    }
}

// Comparing the returned pointers shows that a second call hands out the very same layout instead
// of building an equal one.
TEST(ReplyRendering, ARecordIsLaidOutOnceAndSharedByEveryReader) {
    const auto m = measured(storedAnswers()[1]);
    const auto first = m->spectrumBands();
    // This has to stop the test when it fails, since the lines below dereference the pointer.
    ASSERT_TRUE(first);
    EXPECT_EQ(m->spectrumBands(), first);
    EXPECT_EQ(first->bands(), 1601u);
    // Another poll with the same setup shares the labels.
    EXPECT_EQ(measured(storedAnswers()[1])->spectrumBands()->labels, first->labels);
    // The two cases without bands differ: a record never parsed gives a null pointer, while a
    // parsed one that lacks its spectrum throws. Callers have to handle both.
    EXPECT_EQ(placeholder()->spectrumBands(), nullptr);
    EXPECT_THROW(measured(storedAnswers()[10])->spectrumBands(), std::runtime_error);
}

}  // namespace
}  // namespace orva
