// One meter of every model against the running service, as a client sees it: found, polled,
// named results in their units, spectra with every band named and the setup's result label,
// values that move, and a setup taken from one meter and written to a second meter of the same
// model byte for byte. And a slow and a vanishing meter next to a quick one.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "sim/sim_model.hpp"
#include "support/files.hpp"

namespace orva::e2e {
namespace {

// What a client sees of one model's meter; every model of the simulated model table needs a row.
struct ModelCase {
    const char* type;
    const char* spectrumType;
    const char* unit;  // of the results in getResults
    std::vector<std::string> someResults;
    const char* resultLabel;
    std::size_t bands;
    const char* firstBand;
    const char* lastBand;
};

// clang-format off
const ModelCase kModels[] = {
    {"611", "1/1 Octave", "dB", {"LAF", "LAeq", "LCpeak", "LAeq,15m", "LAeq,1h"}, "LZeq", 13, "31.5", "Total Z"},
    {"613", "1/3 Octave", "dB", {"LAFeq", "LAFE", "LAFeq,15m", "LAFeq,1h"}, "LAeq", 34, "20.0", "Total Z"},
    {"617", "1/3 Octave", "dB", {"LAFmax", "LAeq", "LAeq,15m", "LAeq,1h"}, "LAeq", 38, "8.0", "Total Z"},
    {"619", "1/6 Octave", "dB", {"LAF", "LAeq,1m", "LAeq,10m", "LCeq"}, "LCeq", 64, "21.1", "Total Z"},
    {"620", "1/3 Octave", "m/s\u00b2", {"aw X", "aw Y", "aw Z", "VDV Z", "A8"}, "RMS", 36, "0.1", "Total BL Wm"},
    {"624", "1/1 Octave & Dosimeter", "dB", {"LAeq", "LCeq", "LZeq", "Ltm3(P1)"}, "LAeq", 13, "31.5", "Total Z"},
    {"640", "1/3 Octave", "dB", {"LAeq", "LAeq,15m", "LAeq,1h"}, "LAeq", 31, "20.0", "Total Z"},
    {"653", "1/3 Octave", "dB", {"LAeq", "LAeq,15m", "LAeq,1h"}, "LZeq", 51, "0.8", "Total Z"},
    {"663", "FFT", "mm/s", {"RMS X", "Peak Y", "P-P Z", "DF X"}, "FFT", 1600, "0.0", "3997.5"},
    {"664", "1/3 Octave", "mm/s", {"RMS X", "Max Y", "CRF Z"}, "RMS", 48, "0.8", "40.0k"},
};
// clang-format on

// The type codes of the simulated model table, in its order: the models these cases run.
const std::vector<std::string>& simulatedTypes() {
    static const std::vector<std::string> types = [] {
        std::vector<std::string> out;
        for (const auto& row : sim::simModelTable())
            if (!row.type.empty()) out.push_back(row.type);
        return out;
    }();
    return types;
}

const ModelCase* expectedOf(const std::string& type) {
    const auto it =
        std::find_if(std::begin(kModels), std::end(kModels), [&](const ModelCase& c) { return c.type == type; });
    return it != std::end(kModels) ? &*it : nullptr;
}

std::string first(const ModelCase& c) { return std::string("7") + c.type + "1"; }
std::string twin(const ModelCase& c) { return std::string("7") + c.type + "2"; }

// The reply's only entry for one meter.
Json one(const LoggedInService& service, const std::string& name, const std::string& serial,
         Json params = Json::object()) {
    params["devices"] = Json::array({serial});
    const Json reply = service.request(name, params, 30s);
    if (reply["Status"] != "ok" || reply["Response"].size() != 1) return Json{{"failed", reply}};
    return reply["Response"][0];
}

// The meters of one scan are created one after the other: once the first of two has results, the
// second "Device connected" is the second meter's creation, which a silent meter keeps waiting
// out its reads.
bool secondMeterBeingCreated(const Service& service) {
    return waitFor([&] { return test::countOf(service.log(), " - Device connected\n") >= 2; }, 30s);
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The time of the newest row of `serial` in the stopped service's history file.
double newestHistoryRow(const Service& service, const std::string& serial) {
    SQLite::Database history((service.folder() / "buffer.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(history, "SELECT max(timestamp) FROM buffer WHERE serial = ?");
    query.bind(1, serial);
    return query.executeStep() ? query.getColumn(0).getDouble() : 0.0;
}

ServiceOptions withMeters(Json devices) {
    ServiceOptions options;
    options.simDevices = std::move(devices);
    return options;
}

TEST(MeterModels, EveryExpectedRowIsASimulatedModel) {
    for (const auto& c : kModels) {
        const auto& types = simulatedTypes();
        EXPECT_NE(std::find(types.begin(), types.end(), c.type), types.end())
            << c.type << " is no model of tests/sim/sim_model_table.cpp";
    }
}

// The models a few at a time, each few with a service of its own: the service finds its meters
// one after the other, so the cases side by side take a fraction of all models in one service.
constexpr std::size_t kModelsPerCase = 2;

std::vector<std::size_t> firstOfEachFew() {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < simulatedTypes().size(); i += kModelsPerCase) starts.push_back(i);
    return starts;
}

class MeterModelsAFewAtATime : public ::testing::TestWithParam<std::size_t> {
protected:
    // The expected figures of this case's models; fails the case for a model that has none.
    std::vector<ModelCase> models() const {
        std::vector<ModelCase> out;
        const auto& types = simulatedTypes();
        for (std::size_t i = GetParam(); i < std::min(GetParam() + kModelsPerCase, types.size()); ++i) {
            const ModelCase* expected = expectedOf(types[i]);
            if (!expected) {
                ADD_FAILURE() << "the simulated model " << types[i]
                              << " has no expected figures: add its row to kModels in " << __FILE__;
                continue;
            }
            out.push_back(*expected);
        }
        return out;
    }
};

// By the models' names: a case of one model named by its bare type code would read as an index.
std::string modelNames(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string names;
    const auto& types = simulatedTypes();
    for (std::size_t i = info.param; i < std::min(info.param + kModelsPerCase, types.size()); ++i)
        names += (names.empty() ? "" : "_") + sim::simModelRow(types[i]).name;
    return names;
}

TEST_P(MeterModelsAFewAtATime, EveryModelAnswersAndMovesItsSetupToASecondMeter) {
    const std::vector<ModelCase> cases = models();
    ASSERT_FALSE(HasFailure());
    Json devices = Json::array();
    for (const auto& c : cases) {
        devices.push_back(
            {{"type", c.type}, {"subtype", "1"}, {"serial", first(c)}, {"setupName", std::string("LAB ") + c.type}});
        devices.push_back({{"type", c.type}, {"subtype", "1"}, {"serial", twin(c)}});
    }
    LoggedInService service(withMeters(devices));
    ASSERT_TRUE(service.start());

    // Each meter on its own link drains its idle pipe for the link's 1 s + 3 s when it is found,
    // and the scan finds them one after the other.
    Json firstResults;
    ASSERT_TRUE(waitFor(
        [&] {
            firstResults = service.request("getResults", Json::object(), 30s);
            if (firstResults["Response"].size() != devices.size()) return false;
            for (const auto& entry : firstResults["Response"])
                if (entry["results"].empty()) return false;
            return true;
        },
        180s, 250ms))
        << firstResults.dump().substr(0, 2000) << service.service().log().substr(0, 4000);

    // Polls come once a second: the values seen below are later ones.
    std::this_thread::sleep_for(2500ms);
    std::map<std::string, std::string> setups;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const Json status = one(service, "getStatus", first(c));
        EXPECT_EQ(status["serial"], first(c)) << status.dump();
        EXPECT_EQ(status["measurementStatus"], "start");
        EXPECT_EQ(status["measurementType"], c.spectrumType);
        EXPECT_EQ(status["intPeriod"], 600);

        const Json results = one(service, "getResults", first(c));
        std::set<std::string> names;
        for (const auto& r : results["results"]) {
            names.insert(r["name"]);
            EXPECT_TRUE(r["value"].is_number()) << r.dump();
            // A frequency keeps its "Hz", a crest factor (a ratio) its dB.
            const std::string name = r["name"];
            const bool hertz = name.rfind("DF", 0) == 0;
            const bool ratio = name.rfind("CRF", 0) == 0;
            EXPECT_EQ(r["unit"], std::string(hertz ? "Hz" : ratio ? "dB" : c.unit)) << r.dump();
        }
        for (const auto& name : c.someResults) EXPECT_TRUE(names.count(name)) << name << " in " << results.dump();
        // Seconds later the values have moved.
        for (const auto& earlier : firstResults["Response"]) {
            if (earlier["serial"] == first(c)) {
                EXPECT_NE(earlier["results"], results["results"]);
            }
        }

        const Json spectrum = one(service, "getSpectrumResults", first(c));
        EXPECT_EQ(spectrum["resultLabel"], c.resultLabel) << spectrum.dump().substr(0, 500);
        EXPECT_EQ(spectrum["resultType"], c.spectrumType);
        const Json& bands = spectrum["results"];
        ASSERT_EQ(bands.size(), c.bands) << spectrum.dump().substr(0, 500);
        EXPECT_EQ(bands.front()["name"], c.firstBand);
        EXPECT_EQ(bands.back()["name"], c.lastBand);
        for (const auto& band : bands) EXPECT_FALSE(band["name"].get<std::string>().empty()) << band.dump();

        const Json mine = service.request("getSetup", {{"device", first(c)}}, 30s);
        const Json theirs = service.request("getSetup", {{"device", twin(c)}}, 30s);
        ASSERT_EQ(mine["Status"], "ok") << mine.dump();
        ASSERT_EQ(theirs["Status"], "ok") << theirs.dump();
        setups[c.type] = mine["Response"]["setupfile"];
        EXPECT_NE(setups[c.type], theirs["Response"]["setupfile"]);
    }

    // The setups go to the second meters all at once: each upload waits for its meter only.
    std::vector<std::future<Json>> writes;
    for (const auto& c : cases) {
        writes.push_back(std::async(std::launch::async, [&, c] {
            return service.request("setSetup", {{"device", twin(c)}, {"file", setups[c.type]}}, 60s);
        }));
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.type);
        const Json written = writes[i].get();
        EXPECT_EQ(written["Status"], "ok") << written.dump();
        const Json now = service.request("getSetup", {{"device", twin(c)}}, 30s);
        EXPECT_EQ(now["Response"]["setupfile"], setups[c.type]) << "byte for byte";
        EXPECT_EQ(one(service, "getStatus", twin(c))["measurementStatus"], "stopped");
    }
    EXPECT_EQ(service.service().terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, MeterModelsAFewAtATime, ::testing::ValuesIn(firstOfEachFew()), modelNames);

TEST(MeterModels, ASlowMeterDelaysNoRequestToAnotherAndAVanishingOneIsDropped) {
    // The slow meter last: the scan finds meters one after the other.
    LoggedInService client(withMeters(Json::array({{{"type", "653"}, {"serial", "75301"}},
                                                   {{"type", "653"}, {"serial", "75303"}, {"unplugMidReply", true}},
                                                   {{"type", "653"}, {"serial", "75302"}, {"answerDelayMs", 4000}}})));
    ASSERT_TRUE(client.start());
    Service& service = client.service();
    // Five exchanges of 4 s each before the slow meter is a device, after its drain.
    ASSERT_TRUE(service.waitForLog("Starting loop for device 75302", 60s)) << service.log().substr(0, 4000);
    ASSERT_TRUE(waitFor([&] { return !one(client, "getResults", "75301")["results"].empty(); }, 10s, 250ms));
    // The meter that left in the middle of its first long reply is no meter of the service now.
    EXPECT_TRUE(service.waitForLog("Device 75303 loop stopped", 10s));
    const Json goneStatus = client.request("getStatus", {{"devices", {"75303"}}}, 30s);
    EXPECT_TRUE(goneStatus["Response"].empty()) << goneStatus.dump();
    const Json stop = client.request("stopMeasurement", {{"devices", {"75303"}}}, 30s);
    EXPECT_EQ(stop["StatusMessage"], "Device not found: 75303") << stop.dump();

    const auto slowStart = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [&] {
        return client.request("sendRawCommand", {{"command", "#1,N?;"}, {"devices", {"75302"}}}, 40s);
    });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Json status = one(client, "getStatus", "75301");
        EXPECT_EQ(status["serial"], "75301") << status.dump();
        const Json raw = client.request("sendRawCommand", {{"command", "#1,N?;"}, {"devices", {"75301"}}}, 30s);
        EXPECT_EQ(raw["Response"], Json::array({{{"serial", "75301"}, {"response", "#1,N75301;"}}})) << raw.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "round " << i;
    }
    const Json slowReply = slow.get();
    EXPECT_EQ(slowReply["Response"], Json::array({{{"serial", "75302"}, {"response", "#1,N75302;"}}}))
        << slowReply.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - slowStart, 4s) << "the slow meter really is slow";
    EXPECT_EQ(service.terminate(15s), 0);
}

// Every request to a meter that answers after 5 s waits for that meter alone: a client of another
// meter, a login and a WebSocket message go on at once, and the service still stops in time.
TEST(MeterModels, RequestsPilingUpOnASlowMeterHoldUpNoOtherClient) {
    LoggedInService client(withMeters(Json::array(
        {{{"type", "653"}, {"serial", "75311"}}, {{"type", "653"}, {"serial", "75312"}, {"answerDelayMs", 5000}}})));
    ASSERT_TRUE(client.start());
    Service& service = client.service();
    ASSERT_TRUE(service.waitForLog("Starting loop for device 75312", 90s)) << service.log().substr(0, 4000);
    ASSERT_TRUE(waitFor([&] { return !one(client, "getResults", "75311")["results"].empty(); }, 10s, 250ms));
    WebSocketClient socket(client.wsPort());
    socket.send({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});

    std::vector<std::future<void>> piled;
    for (int i = 0; i < 16; ++i) {
        piled.push_back(std::async(std::launch::async, [&] {
            try {
                client.request("sendRawCommand", {{"command", "#1,N?;"}, {"devices", {"75312"}}}, 200s);
            } catch (const std::exception&) {
                // The service may end before this request's turn comes.
            }
        }));
    }
    std::this_thread::sleep_for(1s);  // all sixteen are in the service now

    const auto timed = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    // Each is answered in a few milliseconds; the bound leaves room for a loaded machine, far
    // below the 5 s that waiting behind the slow meter costs.
    constexpr auto kPrompt = 1500ms;
    Json results;
    EXPECT_LT(timed([&] { results = one(client, "getResults", "75311"); }), kPrompt);
    EXPECT_FALSE(results["results"].empty()) << results.dump();
    Json secondLogin;
    EXPECT_LT(timed([&] {
                  secondLogin = client.call({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
              }),
              kPrompt);
    EXPECT_TRUE(secondLogin["Response"].contains("token")) << secondLogin.dump();
    std::optional<Json> answer;
    const auto wsTime = timed([&] {
        socket.send({{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,N?;"}, {"devices", {"75311"}}}}});
        for (int i = 0; i < 5; ++i) {
            answer = socket.receive(5s);
            if (!answer) break;
            if (answer->is_object() && answer->value("Request", "") == "sendRawCommand") break;
        }
    });
    EXPECT_LT(wsTime, kPrompt);
    ASSERT_TRUE(answer) << service.log().substr(0, 4000);
    EXPECT_EQ((*answer)["Response"], Json::array({{{"serial", "75311"}, {"response", "#1,N75311;"}}}))
        << answer->dump();

    // A stop with requests still queued for the slow meter saves the history first: its newest
    // rows (committed every 5 s otherwise) are on disk.
    const double stoppedAt = secondsNow();
    EXPECT_EQ(service.terminate(20s), 0);
    for (auto& request : piled) request.wait();
    const double newest = newestHistoryRow(service, "75311");
    EXPECT_GT(newest, stoppedAt - 2.5) << "newest row " << stoppedAt - newest << " s before the stop";
}

// A stop while a silent meter is still being created: its slow reads cannot keep the history
// from being saved.
TEST(MeterModels, AStopDuringASilentMeterCreationStillSavesTheHistory) {
    LoggedInService client(withMeters(Json::array(
        {{{"type", "653"}, {"serial", "75321"}}, {{"type", "653"}, {"serial", "75322"}, {"silent", true}}})));
    ASSERT_TRUE(client.start());
    Service& service = client.service();
    ASSERT_TRUE(waitFor([&] { return !one(client, "getResults", "75321")["results"].empty(); }, 30s, 250ms));
    ASSERT_TRUE(secondMeterBeingCreated(service)) << service.log();
    const double stoppedAt = secondsNow();
    EXPECT_EQ(service.terminate(20s), 0);
    EXPECT_EQ(service.log().find("Error initializing device"), std::string::npos)
        << "the creation ended before the stop";
    const double newest = newestHistoryRow(service, "75321");
    EXPECT_GT(newest, stoppedAt - 2.5) << "newest row " << stoppedAt - newest << " s before the stop";
}

// A stop never waits for a meter's time-out: with a silent meter plugged in (being created, its
// reads waiting for answers that never come) SIGTERM ends the service within 2 s, and the stop
// logs no error. Before, it took 5 s and ended with "Services did not stop in time".
TEST(MeterModels, AStopWithASilentMeterEndsAtOnceWithoutAnError) {
    LoggedInService client(withMeters(Json::array(
        {{{"type", "653"}, {"serial", "75331"}}, {{"type", "653"}, {"serial", "75332"}, {"silent", true}}})));
    ASSERT_TRUE(client.start());
    Service& service = client.service();
    ASSERT_TRUE(waitFor([&] { return !one(client, "getResults", "75331")["results"].empty(); }, 30s, 250ms));
    ASSERT_TRUE(secondMeterBeingCreated(service)) << service.log();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(service.terminate(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    const std::string log = service.log();
    EXPECT_EQ(log.find("Error initializing device"), std::string::npos) << "the creation ended before the stop";
    const auto stop = log.rfind(" - INFO - Exit requested\n");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_EQ(log.find(" - ERROR - ", stop), std::string::npos) << log.substr(stop);
}

// A stop while a request waits on a meter that went silent: the request is answered at once that
// the service stops (503, in words), SIGTERM ends the service within 1.5 s, and the stop logs no
// error. Before, the stop waited for the meter's 5 s time-out, ended with "Services did not stop
// in time (the HTTP API server did not)" and left the client an empty reply.
TEST(MeterModels, AStopWhileARequestWaitsOnASilentMeterAnswersItAndEndsAtOnce) {
    // The second meter answers its creation and a few polls, then nothing.
    LoggedInService client(withMeters(
        Json::array({{{"type", "653"}, {"serial", "75341"}}, {{"type", "653"}, {"serial", "75342"}, {"silent", 40}}})));
    ASSERT_TRUE(client.start());
    Service& service = client.service();
    ASSERT_TRUE(service.waitForLog("Starting loop for device 75342", 60s)) << service.log().substr(0, 4000);
    // Silent by now: its exchanges end in time-outs.
    const std::string timedOut = " - ERROR - 75342 653 read_single: ";
    ASSERT_TRUE(service.waitForLog(timedOut, 60s)) << service.log().substr(0, 4000);

    SentRequest waiting(client.apiPort(), "POST", "/",
                        Json{{"Request", "sendRawCommand"},
                             {"token", client.token()},
                             {"Params", {{"command", "#1,N?;"}, {"devices", {"75342"}}}}}
                            .dump());
    // In the service's hands, which wait on the meter (its link, or its poll's exchange first).
    ASSERT_TRUE(waitFor([&] { return waiting.readByServer(); }, 10s, 10ms));
    // Stopped just after a time-out of the meter, so that none of its 5 s time-outs ends during
    // the stop and logs its error there.
    const std::size_t timeOuts = test::countOf(service.log(), timedOut);
    ASSERT_TRUE(waitFor([&] { return test::countOf(service.log(), timedOut) > timeOuts; }, 20s, 10ms));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(service.terminate(10s), 0);
    // It ends in a fraction of a second; a busy machine gets room, short of the 4 s and more the
    // stop waited for the request before.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    const HttpReply reply = waiting.reply();
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.json(),
              (Json{{"Status", "error"}, {"StatusMessage", "OrvaLINK is stopping; the request was not finished"}}));
    const std::string log = service.log();
    const auto stop = log.rfind(" - INFO - Exit requested\n");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_EQ(log.find(" - ERROR - ", stop), std::string::npos) << log.substr(stop);
}

}  // namespace
}  // namespace orva::e2e
