/*
 * Builds measurement records from the raw text answers of a poll and checks what they render.
 * Construction fixes the header and the spectrum type, parse turns the answer texts into values,
 * and get, getaveraged and get_spectrum then produce replies that can be changed without touching
 * the record. Weather records skip parse and receive their values through setValues. Further tests
 * cover the JSON round trip, equality, the builder, and several threads rendering one shared
 * record.
 */
#include <gtest/gtest.h>

#include <thread>

#include "measurement/measurement.hpp"
#include "measurement/meteo_values.hpp"
#include "measurement/parse_log.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;

// The name drops the first character of the type, so 617 becomes KX 17. The type must not be
// empty, because substr(1) would then throw.
DeviceIdentity kx(const std::string& type, const std::string& serial = "12345") {
    DeviceIdentity d;
    d.serial = serial;
    d.type = type;
    d.name = "KX " + type.substr(1);
    return d;
}

// The answers fit together: with this setup R, M and P become LAeq, LAFmax and LCpeak, while g and
// h take the rolling times in order, 900 s giving LAeq,15m and 3600 s giving LAeq,1h. A change to
// one text usually means changing the expected names too.
MeasurementAnswers kx17Poll() {
    MeasurementAnswers a;
    a.values = "#2,1,R45.3,M60.1,P90.1,g50.2,h51.0;";
    a.deviceInfo = kx("617");
    a.general = "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;";
    a.averaged = "#2,1,R44.0,M58.0;";
    a.spectrumval = SpectrumData{std::vector<double>(38, 50.0), 0.0, false};
    a.spectrumtype = "3";
    a.status = "1";
    a.rollingtimes = {900, 3600};
    return a;
}

// The number of levels has to suit the model, 108 for a 620 and 48 for a 663 or 664. The
// unreadable M? is deliberate input: it yields a value rendered as N/A. There is no setup text, so
// names come from the model and the profile number, as in aw X and aw Y for profiles 1 and 2.
MeasurementAnswers vibrationPoll(const std::string& type, std::vector<double> levels, double sep, bool fft) {
    MeasurementAnswers a;
    a.values = "#2,1,R120,P126,M?,2,R100;";
    a.deviceInfo = kx(type);
    a.spectrumval = SpectrumData{std::move(levels), sep, fft};
    a.spectrumtype = "6";
    a.status = "1";
    a.measurementType = MeasurementType::VIBRATION;
    return a;
}

// ordered_json keeps insertion order, so the position of a key can be checked as well as its
// presence.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, _] : j.items()) out.push_back(k);
    return out;
}

std::vector<std::string> names(const MeasurementReply& r) {
    std::vector<std::string> out;
    for (const auto& v : r.results) out.push_back(v->name);
    return out;
}

TEST(Measurement, Kx17PollRendersResultsAveragedAndSpectrum) {
    Measurement m(kx17Poll());
    m.parse();
    const Json results = m.get().toJson();
    EXPECT_EQ(keys(results),
              (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode", "results"}));
    EXPECT_EQ(results["serial"], "12345");
    EXPECT_EQ(results["type"], "KX 17");
    EXPECT_EQ(results["status"], "ok");
    EXPECT_EQ(results["measurement"], "start");
    EXPECT_EQ(results["measurementMode"], "sound");
    // Order is by character code, not by the order in the answer: F sorts before e, so LAFmax
    // precedes LAeq, and 15m precedes 1h because 5 sorts before h.
    EXPECT_EQ(names(m.get()), (std::vector<std::string>{"LAFmax", "LAeq", "LAeq,15m", "LAeq,1h", "LCpeak"}));
    // The requested names act as a filter only. Their order has no effect, unknown names are
    // skipped, and a request with no match gives an empty list, not the full one.
    EXPECT_EQ(names(m.get({"LCpeak", "LAeq", "nothing"})), (std::vector<std::string>{"LAeq", "LCpeak"}));
    EXPECT_TRUE(m.get({"nothing"}).results.empty());

    const Json averaged = m.getaveraged().toJson();
    // Index 5 is the first place after the five header keys.
    EXPECT_EQ(keys(averaged).at(5), "integration period");
    EXPECT_EQ(averaged["integration period"], "15m");
    EXPECT_EQ(averaged["results"].size(), 2u);

    const Json spectrum = m.get_spectrum().toJson();
    EXPECT_EQ(spectrum["resultType"], "1/3 Octave");
    EXPECT_EQ(spectrum["resultLabel"], "LAeq");
    EXPECT_EQ(spectrum["results"].size(), 38u);
    EXPECT_EQ(spectrum["results"][0], (Json{{"name", "8.0"}, {"value", 50.0}, {"unit", "dB"}}));
    // Rendering does not use up the spectrum: a second call gives the same reply and the raw
    // levels stay on the record.
    EXPECT_EQ(m.get_spectrum().toJson(), spectrum);
    EXPECT_TRUE(m.spectrumvalues.has_value());
    EXPECT_EQ(m.spectrumvalues->separation, 0.0);
}

TEST(Measurement, FirstProfileWinsAndNamesSortByCodePoint) {
    MeasurementAnswers a;
    a.values = "#2,1,R61.0,P90.1,2,R62.0,P95.0;";
    a.deviceInfo = kx("620");
    a.general = "#1,F2:1,F2:2,J3:1,J1:2;";
    Measurement m(a);
    m.parse();
    const Json r = m.get().toJson()["results"];
    // Four values give three results. F2:1 and F2:2 weight both profiles with A, so R gives LAeq
    // twice and profile 1's 61.0 is kept over 62.0. The peaks get different names, LCpeak from
    // J3:1 and LZpeak from J1:2, so both remain.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (Json{{"name", "LAeq"}, {"value", 61.0}, {"unit", "dB"}}));
    EXPECT_EQ(r[1]["name"], "LCpeak");
    EXPECT_EQ(r[2]["name"], "LZpeak");
}

// One row pairs a set of answers with what construction alone must derive from it; parse is not
// called in this test.
struct HeaderCase {
    std::string note;
    MeasurementAnswers answers;
    Json header;  // status, measurement, measurementMode
    std::string spectrumType;
    std::size_t errorLines = 0;
};

TEST(Measurement, HeaderAndSpectrumTypeTable) {
    // Starts from a bare 617 so that a row states just what differs from the defaults.
    auto with = [](auto change) {
        MeasurementAnswers a;
        a.deviceInfo = kx("617");
        change(a);
        return a;
    };
    // Only status 1 reads as running; 0, 2 and an unset status give stop, and a disconnected
    // record also gives stop. Spectrum types are read as numbers, with blanks around them allowed,
    // so " 16 " works. The numbers 0 and 5 fall back to unknown type silently, while ? cannot be
    // read as a number and is logged.
    const HeaderCase cases[] = {
        {"disconnect marker",
         with([](auto& a) { a.disconnected = true; }),
         {"disconnected", "stop", "sound"},
         "unknown type"},
        {"running", with([](auto& a) { a.status = "1"; }), {"ok", "start", "sound"}, "unknown type"},
        {"stopped", with([](auto& a) { a.status = "0"; }), {"ok", "stop", "sound"}, "unknown type"},
        {"status 2", with([](auto& a) { a.status = "2"; }), {"ok", "stop", "sound"}, "unknown type"},
        {"vibrations",
         with([](auto& a) { a.measurementType = MeasurementType::VIBRATION; }),
         {"ok", "stop", "vibrations"},
         "unknown type"},
        {"weather",
         with([](auto& a) {
             a.measurementType = MeasurementType::METEO;
             a.status = "1";
         }),
         {"ok", "start", "meteo"},
         "unknown type"},
        {"type 3", with([](auto& a) { a.spectrumtype = "3"; }), {"ok", "stop", "sound"}, "1/3 Octave"},
        {"type 102", with([](auto& a) { a.spectrumtype = "102"; }), {"ok", "stop", "sound"}, "1/1 Octave & Dosimeter"},
        {"type 16", with([](auto& a) { a.spectrumtype = " 16 "; }), {"ok", "stop", "sound"}, "1/12 Octave"},
        {"type 5", with([](auto& a) { a.spectrumtype = "5"; }), {"ok", "stop", "sound"}, "unknown type"},
        {"type 0", with([](auto& a) { a.spectrumtype = "0"; }), {"ok", "stop", "sound"}, "unknown type"},
        {"type ?", with([](auto& a) { a.spectrumtype = "?"; }), {"ok", "stop", "sound"}, "unknown type", 2},
    };
    for (const auto& c : cases) {
        // Must exist before the record, because the constructor itself writes the error lines. A
        // new capture for each row keeps the counts apart.
        ParseLogCapture log;
        const Measurement m(c.answers);
        EXPECT_EQ(m.header["status"], c.header[0]) << c.note;
        EXPECT_EQ(m.header["measurement"], c.header[1]) << c.note;
        EXPECT_EQ(m.header["measurementMode"], c.header[2]) << c.note;
        EXPECT_EQ(m.spectrumtype, c.spectrumType) << c.note;
        EXPECT_EQ(log.lines().size(), c.errorLines) << c.note;
        if (c.errorLines > 0) {
            EXPECT_EQ(log.lines()[0], "Error spectrumtype ?");
        }
    }
}

// The header is computed once in the constructor. Later changes to the fields show up only in a
// fresh construct_header call, and the reply carries its own copy of the header.
TEST(Measurement, HeaderIsASnapshot) {
    Measurement m(kx17Poll());
    m.disconnected = true;
    m.context.deviceInfo.serial = "999";
    EXPECT_EQ(m.header["status"], "ok");
    EXPECT_EQ(m.header["serial"], "12345");
    EXPECT_EQ(m.construct_header()["status"], "disconnected");
    MeasurementReply reply = m.get();
    reply.header["status"] = "changed";
    EXPECT_EQ(m.header["status"], "ok");
}

TEST(Measurement, UnparsedRecordsRenderEmptyResults) {
    MeasurementAnswers placeholder;
    placeholder.deviceInfo = kx("663");
    MeasurementAnswers marker = placeholder;
    marker.disconnected = true;
    Measurement weather([] {
        MeasurementAnswers a;
        a.deviceInfo.serial = "000000000";
        a.deviceInfo.name = "MAXIMET GMX600";
        a.status = "1";
        a.measurementType = MeasurementType::METEO;
        return a;
    }());
    ProfileValues reading;
    reading[1] = {std::make_shared<WindDirection>(180.0), std::make_shared<RainFlag>(false)};
    // Supplies values without parsing, so isParsed stays false although get has results to render.
    weather.setValues(reading);

    for (const Measurement* m : {new Measurement(placeholder), new Measurement(marker), &weather}) {
        EXPECT_FALSE(m->isParsed());
        const Json averaged = m->getaveraged().toJson();
        EXPECT_EQ(averaged["integration period"], "");
        EXPECT_TRUE(averaged["results"].empty());
        Json spectrum;
        ASSERT_NO_THROW(spectrum = m->get_spectrum().toJson());
        EXPECT_TRUE(spectrum["results"].empty());
        EXPECT_EQ(spectrum["resultType"], "unknown type");
        // The label is present for the two sound records even with an empty spectrum, and left out
        // for weather.
        EXPECT_EQ(spectrum.contains("resultLabel"), m != &weather);
        // The first two records were allocated in the loop's list and are owned by it; weather is
        // a local and must not be deleted.
        if (m != &weather) delete m;
    }
    const Json results = weather.get().toJson()["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["name"], "Rain flag");
    EXPECT_EQ(results[1], (Json{{"name", "Wind direction"}, {"value", 180.0}, {"unit", "\u00b0"}}));
}

TEST(Measurement, VibrationSpectrumLabelAndExtraHeader) {
    struct Case {
        std::string type;
        bool fft;
        std::string label;
    };
    // On a 663 or 664 the fft flag selects the label. A 620 is labelled RMS even with the flag
    // set, which the last row pins down.
    const Case cases[] = {{"663", true, "FFT"}, {"663", false, "RMS"}, {"664", true, "FFT"}, {"620", true, "RMS"}};
    for (const auto& c : cases) {
        const std::size_t count = c.type == "620" ? 108 : 48;
        Measurement m(vibrationPoll(c.type, std::vector<double>(count, 100.0), 0.8, c.fft));
        m.parse();
        // An extra key that exists already replaces the value in place, so serial stays first. A
        // new key is appended after the five standard ones.
        const Json extra = {{"serial", "other"}, {"extra", 1}};
        const Json s = m.get_spectrum(extra).toJson();
        EXPECT_EQ(s["resultLabel"], c.label) << c.type;
        EXPECT_EQ(s["serial"], "other");
        EXPECT_EQ(keys(s).front(), "serial");
        EXPECT_EQ(keys(s).at(5), "extra");
        // A vibration band holds three levels in one array, where a sound band holds a single
        // number.
        EXPECT_EQ(s["results"][0]["value"], Json::array({100.0, 100.0, 100.0}));
    }
    // 42 levels do not suit a 620. Parsing accepts them and the error appears only when the
    // spectrum is rendered.
    Measurement broken(vibrationPoll("620", std::vector<double>(42, 1.0), 0, false));
    broken.parse();
    EXPECT_THROW(broken.get_spectrum(), std::runtime_error);
}

// Several clients render the same stored record at once, each in its own unit; each reply is
// consistent and the record keeps the values it was parsed with.
TEST(Measurement, ConcurrentRenderingsKeepTheirOwnUnits) {
    auto stored = std::make_shared<Measurement>(vibrationPoll("620", std::vector<double>(108, 120.0), 0, false));
    stored->parse();
    // Readers get const access only, so they can change the record only if a reply shared its
    // values with it.
    std::shared_ptr<const Measurement> shared = stored;
    const Json original = shared->get().toJson();
    const std::string units[] = {"dB", "m/s\u00b2", "mm/s", "dB"};
    // 120 dB is a factor of 10^(120/20) = 1,000,000 over the reference. With a reference of one
    // millionth of the unit, that is 1 in either linear unit.
    const Json expectedAw[] = {120.0, 1, 1, 120.0};
    std::atomic<int> mismatches{0};
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                MeasurementReply reply = shared->get();
                for (auto& v : reply.results) {
                    // A value that is not a number, such as the N/A of Max X, may refuse
                    // conversion. It keeps its old unit, which is why the unit check below passes
                    // over N/A.
                    try {
                        UnitConverter::convert(*v, units[t]);
                    } catch (const std::invalid_argument&) {
                    }
                }
                const Json j = reply.toJson();
                for (const auto& r : j["results"]) {
                    if (r["value"] == "N/A") continue;
                    if (r["unit"] != units[t]) ++mismatches;
                }
                // Max X (N/A), Peak X, aw X, aw Y in name order.
                if (j["results"][2]["name"] != "aw X" || j["results"][2]["value"] != expectedAw[t]) ++mismatches;
                MeasurementReply spectrum = shared->get_spectrum();
                // Converts in place, which is correct only while each reply owns its bands; shared
                // bands would show another thread's unit.
                for (auto& band : spectrum.results) UnitConverter::convert(*band, units[t]);
                if (spectrum.toJson()["results"][0]["unit"] != units[t]) ++mismatches;
            }
        });
    }
    // Destroying the jthreads joins them, so the count is final and the last comparison runs
    // without readers.
    readers.clear();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(shared->get().toJson(), original);
}

// The four records cover different contents: a full sound poll, a vibration poll, a disconnected
// marker that was never parsed, and weather values set directly.
TEST(Measurement, StoredFormRebuildsAnIdenticalRecord) {
    ParseLogCapture log;
    auto kx17 = std::make_shared<Measurement>(kx17Poll());
    kx17->parse();
    auto vib = std::make_shared<Measurement>(vibrationPoll("663", std::vector<double>(48, 90.0), 3.15, false));
    vib->parse();
    auto marker = std::make_shared<Measurement>([] {
        MeasurementAnswers a;
        a.deviceInfo = kx("620");
        a.disconnected = true;
        return a;
    }());
    auto weather = std::make_shared<Measurement>([] {
        MeasurementAnswers a;
        a.deviceInfo.serial = "000000000";
        a.status = "1";
        a.measurementType = MeasurementType::METEO;
        // No levels, and both separation and fft flag absent, so the round trip must keep absent
        // apart from zero or false.
        a.spectrumval = SpectrumData{{}, std::nullopt, std::nullopt};
        return a;
    }());
    weather->setValues({{1,
                         {std::make_shared<Pressure>(1013.25), std::make_shared<RainFlag>(true),
                          std::make_shared<Temperature>("?")}}});
    for (const auto& original : {kx17, vib, marker, weather}) {
        // Goes through actual text and back, so number formatting and non-ASCII units are tested
        // too.
        const std::string text = original->toJson().dump();
        const auto rebuilt = Measurement::fromJson(Json::parse(text));
        EXPECT_TRUE(*rebuilt == *original);
        EXPECT_EQ(rebuilt->context, original->context);
        EXPECT_EQ(rebuilt->header, original->header);
        EXPECT_EQ(rebuilt->get().toJson(), original->get().toJson());
        EXPECT_EQ(rebuilt->getaveraged().toJson(), original->getaveraged().toJson());
        EXPECT_EQ(rebuilt->get_spectrum().toJson(), original->get_spectrum().toJson());
        EXPECT_EQ(rebuilt->isParsed(), original->isParsed());
        // The marker and the weather record were not parsed, so general_values is dereferenced
        // only behind this check.
        if (original->isParsed()) {
            EXPECT_EQ(*rebuilt->general_values, *original->general_values);
        }
        EXPECT_EQ(rebuilt->toJson(), original->toJson());
    }
    // Malformed input must throw instead of giving a partly filled record: missing fields, a wrong
    // top-level kind, a number where text is expected, an unknown type word, a profile key that is
    // not a number, and text in place of the pressure.
    const Json bad[] = {Json::object(),
                        Json::array(),
                        Json{{"values", 5}},
                        [&] {
                            Json j = kx17->toJson();
                            j["type"] = "noise";
                            return j;
                        }(),
                        [&] {
                            Json j = kx17->toJson();
                            j["direct"] = {{"x", Json::array()}};
                            return j;
                        }(),
                        [&] {
                            Json j = weather->toJson();
                            j["direct"]["1"][0]["value"] = "text";
                            return j;
                        }()};
    for (const auto& j : bad) EXPECT_ANY_THROW(Measurement::fromJson(j)) << j.dump();
}

TEST(Measurement, EqualityTextFormAndBuilder) {
    const MeasurementAnswers a = kx17Poll();
    MeasurementContext context;
    context.deviceInfo = a.deviceInfo;
    context.time = 1704463387.123456;
    const Measurement one(a, context);
    const Measurement two(a, context);
    EXPECT_TRUE(one == two);
    EXPECT_EQ(MeasurementHash{}(one), MeasurementHash{}(two));
    // The time is part of equality: the same answers one second later make a different record.
    context.time += 1;
    EXPECT_FALSE(one == Measurement(a, context));
    const std::string text = one.toString();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The date that follows is left unchecked, apart from the six fractional digits at the end.
    EXPECT_EQ(text.rfind("Measurement done with: 617 : 12345 Value: " + a.values + "at: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 7), ".123456");

    ParseLogCapture log;
    // build also parses, so the record comes back ready to render without a separate call.
    const auto built = MeasurementBuilder().with_device(kx("617")).with_values(a.values).withVibrations(true).build();
    EXPECT_EQ(built->context.type, MeasurementType::VIBRATION);
    EXPECT_TRUE(built->isParsed());
    EXPECT_EQ(built->spectrumtype, "unknown type");
    EXPECT_EQ(log.lines().size(), 2u);
    try {
        MeasurementBuilder().with_device(std::nullopt).build();
        // Reached only if build accepted the missing device; otherwise the handler checks the
        // message.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "DeviceInfo is required to build a Measurement");
    }
}

TEST(Measurement, ParseChoosesTheSetupParserAndTakesThePollsRollingTimes) {
    struct Case {
        std::string type;
        std::string setup;
        std::function<void(const MeasurementGeneral&)> check;
    };
    // The model decides how the setup text is read. The 624 understands L1:2 and the 619
    // understands A1, while the 617 row contains both and must ignore them.
    const Case cases[] = {
        {"624", "#1,F2:2,L1:2;",
         [](const auto& g) {
             // L1:2 puts the value before the profile, so the map holds 1 under key 2.
             EXPECT_EQ(g.LEQIntegration, (std::map<int, int>{{2, 1}}));
         }},
        {"619", "#1,A1;", [](const auto& g) { EXPECT_EQ(g.other.at("band"), "Audio"); }},
        {"617", "#1,A1,F2:2,L1:2;",
         [](const auto& g) {
             EXPECT_TRUE(g.other.empty());
             EXPECT_TRUE(g.LEQIntegration.empty());
         }},
    };
    for (const auto& c : cases) {
        ParseLogCapture log;
        MeasurementAnswers a;
        a.deviceInfo = kx(c.type);
        a.general = c.setup;
        Measurement m(a);
        m.parse();
        c.check(*m.general_values);
        // The poll brought no rolling times, so none may appear in the parsed setup.
        EXPECT_TRUE(m.general_values->rollingtimes.empty());
    }
}

TEST(Measurement, ContextDefaults) {
    const MeasurementContext a;
    const MeasurementContext b;
    EXPECT_TRUE(a.Active);
    EXPECT_EQ(a.type, MeasurementType::SOUND);
    EXPECT_TRUE(a.deviceInfo.serial.empty());
    // Equality is allowed because both contexts may be built within one clock tick.
    EXPECT_LE(a.time, b.time);
    // Seconds since 1970; 1.6e9 falls in September 2020, so a time left at zero would fail.
    EXPECT_GT(a.time, 1.6e9);
    EXPECT_EQ(measurementTypeText(MeasurementType::VIBRATION), "vibrations");
}

}  // namespace
}  // namespace orva
