// Every model preset of the simulated meters through the real road: the device's poll over the
// USB connection, the measurement's parsers, and the results and spectrum it renders. What a
// client sees of each model must be what that model's meter gives: named results with their
// units, every spectrum band named, the setup's result label, values that move.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "device/device_factory.hpp"
#include "device/maker_file.hpp"
#include "link/logging_connection.hpp"
#include "measurement/measurement.hpp"
#include "measurement/measurement_map.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_answers.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_polls.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using sim::PollCapture;

// A meter of `model` as the service builds it, polled `polls` times.
struct PolledMeter {
    // The meter is built first, then the device on a connection to it. Both sleeps do nothing, so
    // polls run back to back without waiting. With polls at 0 the device exists but has not been
    // polled, which the setup tests use to act on the meter before any measurement.
    explicit PolledMeter(sim::SimModel model, int polls = 2) : meter(std::make_shared<sim::SimMeter>(model)) {
        DeviceEnvironment env;
        env.sink = sink;
        // The environment takes addresses of this object's own members, so a copy of a PolledMeter
        // would hold a device tied to the original's registry and subtype map.
        env.registry = &registry;
        env.subtypeMap = &subtypes;
        env.sleep = [](std::chrono::milliseconds) {};
        env.loopSleep = [](std::chrono::milliseconds) {};
        env.vibrationLetters = [](const std::string& type) {
            return MeasurementMapFactory::create(type, true)->letters();
        };
        deviceFactory factory(sim::connectionTo(meter), env);
        // std::get throws if the factory returned its other kind of result, so a meter that was
        // not recognised fails the test here and not at a later null pointer.
        device = std::get<std::shared_ptr<Device>>(factory.create());
        for (int i = 0; i < polls; ++i) device->Device_loop_step();
    }
    // Runs before the members are destroyed, so the registry and the subtype map still exist while
    // the device is told of the disconnection. The device is declared last and so is released
    // first.
    ~PolledMeter() { device->disconnected(); }

    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<PollCapture> sink = std::make_shared<PollCapture>();
    ConnectedDevices registry;
    SubtypeMap subtypes;
    std::shared_ptr<Device> device;
};

Json resultsOf(const Measurement& m) { return m.get().toJson()["results"]; }

std::vector<std::string> namesOf(const Json& list) {
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r["name"]);
    return names;
}

// What the service makes of one model's meter; every model of the simulated model table needs a row.
struct ModelCase {
    const char* type;
    bool vibration;
    // A subset: extra names in the poll pass, a missing one fails.
    std::vector<std::string> someResults;  // names the results must hold
    const char* resultLabel;
    // Counts every entry of the spectrum, totals included; 617 has 38, from 8.0 to Total Z.
    std::size_t bands;
    const char* firstBand;
    const char* lastBand;
};

// clang-format off
const ModelCase kModels[] = {
    {"611", false, {"LAF", "LAeq", "LCpeak", "LAeq,15m", "LAeq,1h", "LCSmax", "Ltm3(P3)", "LZITeq"}, "LZeq", 13, "31.5", "Total Z"},
    {"613", false, {"LAFeq", "LAFE", "LAFeq,15m", "LAFeq,1h", "LZpeak", "LApeak"}, "LAeq", 34, "20.0", "Total Z"},
    {"617", false, {"LAFmax", "LAeq", "LAeq,15m", "LAeq,1h", "LCS", "LZImin"}, "LAeq", 38, "8.0", "Total Z"},
    {"619", false, {"LAF", "LAeq,1m", "LAeq,10m", "LCeq"}, "LCeq", 64, "21.1", "Total Z"},
    {"620", true, {"aw X", "aw Y", "aw Z", "VDV Z", "msdv Y", "A8", "CExp", "CRF X", "awv Z"}, "RMS", 36, "0.1", "Total BL Wm"},
    {"624", false, {"LAeq", "LCeq", "LZeq", "LAFmax", "Ltm3(P1)"}, "LAeq", 13, "31.5", "Total Z"},
    {"640", false, {"LAeq", "LAeq,15m", "LAeq,1h", "LCeq,1h"}, "LAeq", 31, "20.0", "Total Z"},
    {"653", false, {"LAeq", "LAeq,15m", "LAeq,1h", "LZE"}, "LZeq", 51, "0.8", "Total Z"},
    {"663", true, {"RMS X", "Peak Y", "P-P Z", "Peak Vector X", "DF X", "CRF Z"}, "FFT", 1600, "0.0", "3997.5"},
    {"664", true, {"RMS X", "Max Y", "DF Z", "CRF Y"}, "RMS", 48, "0.8", "40.0k"},
};
// clang-format on

const ModelCase* expectedOf(const std::string& type) {
    // The right-hand side is a std::string, so this compares the characters and not two char
    // pointers.
    const auto it =
        std::find_if(std::begin(kModels), std::end(kModels), [&](const ModelCase& c) { return c.type == type; });
    return it != std::end(kModels) ? &*it : nullptr;
}

// Guards the table from one side, and the next test from the other: a row here without a simulated
// model fails in this test, a simulated model without a row in the next.
TEST(SimulatedModels, EveryExpectedRowIsASimulatedModel) {
    for (const auto& c : kModels)
        EXPECT_EQ(sim::simModelRow(c.type).type, c.type) << c.type << " is no model of tests/sim/sim_model_table.cpp";
}

TEST(SimulatedModels, EachAnswersAsItsMeterDoes) {
    for (const auto& row : sim::simModelTable()) {
        // Rows without a type code cannot be matched with kModels, so they are passed over.
        if (row.type.empty()) continue;
        SCOPED_TRACE(row.type);
        const ModelCase* expected = expectedOf(row.type);
        if (!expected) {
            ADD_FAILURE() << "the simulated model " << row.type
                          << " has no expected figures: add its row to kModels in " << __FILE__;
            // Reports the missing row and goes on, so one new model does not hide the results of
            // the others.
            continue;
        }
        const ModelCase& c = *expected;
        // Starts before the meter is built, so messages from recognising the device and from both
        // polls are in the text searched at the end.
        sim::LogCapture log;
        auto model = sim::SimModel::preset(c.type, "70001");
        // Needed for the last two checks: the values of a stopped meter stand still between polls.
        model.running = true;
        PolledMeter m(model);
        // Two polls are the default of PolledMeter. This has to stop the test when it fails,
        // because the next lines index the list.
        ASSERT_EQ(m.sink->polls.size(), 2u);
        const Measurement& poll = *m.sink->polls[1];
        EXPECT_EQ(poll.context.type == MeasurementType::VIBRATION, c.vibration);

        const Json results = resultsOf(poll);
        const auto names = namesOf(results);
        for (const auto& name : c.someResults)
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        for (const auto& r : results) {
            EXPECT_TRUE(r["value"].is_number()) << r.dump();
            // Results whose name begins with DF are frequencies: DF X must be in Hz, while RMS X
            // and LAeq must be in dB.
            EXPECT_EQ(r["unit"], r["name"].get<std::string>().rfind("DF", 0) == 0 ? "Hz" : "dB") << r.dump();
        }
        const Json averaged = poll.getaveraged().toJson();
        EXPECT_EQ(averaged["integration period"], "10m");
        EXPECT_FALSE(averaged["results"].empty());

        const Json spectrum = poll.get_spectrum().toJson();
        EXPECT_EQ(spectrum["resultLabel"], c.resultLabel);
        EXPECT_NE(spectrum["resultType"], "unknown type");
        const Json& bands = spectrum["results"];
        // Stops the test on a wrong count, so front and back are not called on an empty list.
        ASSERT_EQ(bands.size(), c.bands);
        EXPECT_EQ(bands.front()["name"], c.firstBand);
        EXPECT_EQ(bands.back()["name"], c.lastBand);
        std::set<std::string> labels;
        for (const auto& band : bands) {
            EXPECT_FALSE(band["name"].get<std::string>().empty()) << band.dump();
            labels.insert(band["name"]);
            // A three-axis spectrum holds one level per axis in every band.
            if (c.vibration) {
                // The band count is per axis: 620 shows 36 bands with three values in each, not
                // 108 bands.
                EXPECT_EQ(band["value"].size(), 3u) << band.dump();
            }
        }
        // The set drops repeated labels, so equal sizes mean that no label occurs twice.
        EXPECT_EQ(labels.size(), bands.size()) << "every band has a label of its own";

        // Nothing the meter answered was refused by a parser.
        EXPECT_FALSE(log.contains("Error creating measurement value")) << log.text();
        EXPECT_FALSE(log.contains("Error parsing")) << log.text();
        EXPECT_FALSE(log.contains("Exception in method")) << log.text();
        EXPECT_FALSE(log.contains("Parse fail")) << log.text();

        // The values of a measuring meter move from poll to poll.
        EXPECT_NE(resultsOf(*m.sink->polls[0]), results);
        EXPECT_NE(m.sink->polls[0]->get_spectrum().toJson()["results"], bands);
    }
}

TEST(SimulatedModels, ValuesFollowTheSeedAndStandStillWhenStopped) {
    // Each call builds a meter of its own and takes three polls, so equal results for one seed
    // come from two separate runs and not from shared state.
    const auto answers = [](std::optional<std::uint64_t> seed, bool running) {
        auto model = sim::SimModel::kx53("53001");
        model.seed = seed;
        model.running = running;
        PolledMeter m(model, 3);
        std::vector<Json> out;
        for (const auto& poll : m.sink->polls) out.push_back(resultsOf(*poll));
        return out;
    };
    const auto first = answers(7, true);
    EXPECT_EQ(answers(7, true), first) << "the same seed gives the same values";
    EXPECT_NE(answers(8, true), first);
    EXPECT_NE(first[0], first[1]);
    const auto stopped = answers(7, false);
    EXPECT_EQ(stopped[0], stopped[1]) << "a stopped measurement does not move";
    EXPECT_EQ(stopped[1], stopped[2]);
}

TEST(SimulatedModels, ALoadedSetupChangesWhatTheMeterMeasures) {
    // A KX17 setup for vibration with an FFT of 400 lines, uploaded and loaded by its name.
    sim::SimSettings settings = sim::simModelRow("617").settings;
    settings.vibrationMode = true;
    settings.spectrumType = "6";
    settings.fftSpan = 5000;
    settings.fftLines = 400;
    const Bytes record = sim::encodeSetup(settings, "VIB400", 617, 4096, 3);
    auto model = sim::SimModel::kx17("17001");
    model.running = true;
    // No poll yet, so the one taken after the setup is loaded is the only one in the sink.
    PolledMeter m(model, 0);
    ASSERT_TRUE(m.device->connection()->writeSetup(sim::setupFileOf(record), false));
    ASSERT_TRUE(m.device->connection()->applySetup("VIB400"));
    // This says something only because the model was started as running above. The measurement is
    // then switched on again before the poll.
    EXPECT_FALSE(m.meter->running()) << "loading a setup ends the measurement";
    m.device->connection()->set_measurement_active(true);
    m.device->Device_loop_step();
    ASSERT_EQ(m.sink->polls.size(), 1u);
    const Measurement& poll = *m.sink->polls[0];
    EXPECT_EQ(poll.context.type, MeasurementType::VIBRATION);
    const Json spectrum = poll.get_spectrum().toJson();
    EXPECT_EQ(spectrum["resultType"], "FFT");
    ASSERT_EQ(spectrum["results"].size(), 401u);  // 400 lines and the total
    EXPECT_EQ(spectrum["results"][1]["name"], "12.5");
    EXPECT_EQ(spectrum["results"].back()["name"], "Total");
    const auto names = namesOf(resultsOf(poll));
    // RMS Z is a vibration result, so the loaded setup changed the list of results as well as the
    // spectrum; the 617 preset is a sound meter in kModels.
    EXPECT_NE(std::find(names.begin(), names.end(), "RMS Z"), names.end());
}

TEST(SimulatedSetups, NamedSetupsRoundTripBetweenMetersOfOneModel) {
    for (const char* type : {"653", "663", "624"}) {
        SCOPED_TRACE(type);
        auto a = sim::SimModel::preset(type, "80001");
        a.setupName = "LAB A";
        PolledMeter source(a, 0);
        PolledMeter target(sim::SimModel::preset(type, "80002"), 0);
        // The setup is read from the meter itself and not encoded by the test, so the download
        // path is covered too.
        const auto file = downloadSetup(*source.device->connection());
        ASSERT_TRUE(file);
        const Bytes record = sim::setupRecordOf(*file);
        // A name, the model's device code and a realistic, even length.
        EXPECT_EQ(sim::setupName(record), "LAB A");
        // The code is stored low byte first: for 653 byte 32 holds 141 and byte 33 holds 2, and
        // 141 + 2 * 256 = 653.
        EXPECT_EQ(record[32] | (record[33] << 8), std::stoi(type));
        EXPECT_GE(record.size(), 1024u);
        EXPECT_EQ(file->size() % 2, 0u);
        EXPECT_TRUE(source.device->checkSetupCompatibility(*file));

        // Taken before the upload, as the end of the loop needs it to show that the target's own
        // setup survived.
        const auto before = downloadSetup(*target.device->connection());
        ASSERT_TRUE(before);
        EXPECT_NE(*before, *file) << "meters with other serials hold other setups";
        // Must come before writeSetup: the same name is refused here and accepted once the file is
        // there, which shows that the upload made the difference.
        EXPECT_FALSE(target.device->connection()->applySetup("LAB A")) << "a name the meter does not hold";
        ASSERT_TRUE(target.device->connection()->writeSetup(*file, false));
        EXPECT_TRUE(target.device->connection()->applySetup("LAB A"));
        // Downloading gives the setup now in force, so this follows the last applySetup and must
        // equal the source's file byte for byte.
        EXPECT_EQ(downloadSetup(*target.device->connection()), *file);
        // Its own setup is still there to go back to.
        EXPECT_TRUE(target.device->connection()->applySetup("SETTINGS"));
        EXPECT_EQ(downloadSetup(*target.device->connection()), *before);
    }
}

TEST(SimulatedSetups, Kx17StoresItsSetupAsAFileAndLoadsIt) {
    PolledMeter source(sim::SimModel::kx19("19001"), 0);
    PolledMeter target(sim::SimModel::kx19("19002"), 0);
    const auto file = downloadSetup(*source.device->connection());
    ASSERT_TRUE(file);
    // Goes through the device and not straight to its connection as above, so the result is a
    // SetupUploadResult. Both meters here are built by kx19.
    EXPECT_EQ(target.device->writeSetup(*file, true), SetupUploadResult::uploaded);
    // Starts false, so the check below also fails if the callback never runs. The file is stored
    // with its extension, while applySetup takes the bare name.
    bool stored = false;
    target.meter->withFileSystem([&](sim::SimFileSystem& fs) { stored = fs.find(fs.setupFolder, "SETTINGS.KXT"); });
    EXPECT_TRUE(stored);
    EXPECT_TRUE(target.device->connection()->applySetup("SETTINGS"));
    EXPECT_EQ(downloadSetup(*target.device->connection()), *file);
}

TEST(SimulatedSetups, LayoutTextRoundTrips) {
    sim::SimSettings s = sim::simModelRow("619").settings;
    // Two rolling times and an added profile make the text carry lists of more than one entry, so
    // a round trip that kept only the first would show up.
    s.rollingTimes = {30, 7200};
    s.profiles.push_back({'6', '2', '5'});
    EXPECT_EQ(sim::parseSettingsText(sim::settingsText(s)), s);
    const Bytes record = sim::encodeSetup(s, "A NAME", 619, 777, 1);
    // The asked length of 777 is odd and the record comes out one byte longer, at an even 778.
    EXPECT_EQ(record.size(), 778u);
    EXPECT_EQ(sim::decodeSetup(record), s);
    // Bytes that form no setup give an empty optional instead of a half-filled one, and so does
    // text with a letter where a number belongs.
    EXPECT_EQ(sim::decodeSetup(Bytes(600, 0x11)), std::nullopt);
    EXPECT_EQ(sim::parseSettingsText("L=x;"), std::nullopt);
    EXPECT_EQ(sim::setupRecordOf(sim::setupFileOf(record)), record);
}

}  // namespace
}  // namespace orva
