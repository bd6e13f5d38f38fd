// Long history answers go out as they are made: to a server that can stream, the envelope's text
// comes in chunks while the meters after are still read, and it is the very text the answer
// built whole would be. A failure after the first byte ends the stream short, and answers at once
// hold only so many spectrum levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "actions/get_historical_results_action.hpp"
#include "actions/get_historical_spectrum_action.hpp"
#include "actions/history_answer.hpp"
#include "actions/meter_rendering.hpp"
#include "api/api_settings.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/api/http_test_client.hpp"

namespace orva {
namespace {

using namespace orva::test;
using namespace std::chrono_literals;

// Levels in hundredths of a dB as meters send them, with a few that are not: a level between
// hundredths, a missing one, a negative zero and one beyond what a cell holds.
std::vector<double> bandLevels(std::size_t n, int seed) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(2000 + (i * 37 + seed) % 9000) / 100.0;
    v[1] = 30.005;
    v[2] = std::nan("");
    v[3] = -0.0;
    v[4] = 400.0;
    return v;
}

std::shared_ptr<const Measurement> spectrumSecond(const std::string& serial, const std::string& type,
                                                  MeasurementType kind, std::optional<SpectrumData> spectrum,
                                                  const std::string& spectrumType, const std::string& results,
                                                  const std::string& general = "#1,F2:1,C1:1,L0,D1m;") {
    MeasurementAnswers answers;
    answers.deviceInfo = DeviceIdentity{serial, type, "1", "KX" + type};
    answers.general = general;
    answers.values = results;
    answers.averaged = "#2,1,R44.0,M49.5;";
    answers.spectrumval = std::move(spectrum);
    answers.spectrumtype = spectrumType;
    answers.status = "1";
    answers.measurementType = kind;
    auto m = Measurement::create(std::move(answers));
    m->parse();
    return m;
}

// A KX17 with its 1600-line FFT, a KX20 with three axes, a meter whose layout changes inside
// the window, one with only empty seconds, one without history, and seconds that cannot be
// rendered or are of another kind.
class HistoryStreamingTest : public ::testing::Test {
protected:
    HistoryStreamingTest() {
        const auto fft =
            spectrumSecond("A", "617", MeasurementType::SOUND, SpectrumData{bandLevels(1601, 0), 3.125, true}, "6",
                           "#2,1,R45.3,M60.1,N,S1,U0,P90.1,g50.25,h51.0,2,R46.3,M61;");
        const auto fft2 =
            spectrumSecond("A", "617", MeasurementType::SOUND, SpectrumData{bandLevels(1601, 5), 3.125, true}, "6",
                           "#2,1,R47.3,M62.1,2,R46.0;");
        const auto axes = spectrumSecond("B", "620", MeasurementType::VIBRATION,
                                         SpectrumData{bandLevels(108, 3), 0.0, false}, "3", "#2,1,R95.2,O80,2,R90;");
        const auto third = spectrumSecond("C", "617", MeasurementType::SOUND,
                                          SpectrumData{bandLevels(38, 1), 0.0, false}, "3", "#2,1,R45.3;");
        // A KX63 without a spectrum: it cannot be rendered.
        const auto broken =
            spectrumSecond("C", "663", MeasurementType::VIBRATION, std::nullopt, "3", "#2,1,R100;", "#1,D10m;");
        std::vector<std::shared_ptr<const Measurement>> a, b, c;
        for (int s = 0; s < 60; ++s) {
            a.push_back(s % 10 == 3 ? nullptr : (s % 2 == 0 ? fft : fft2));
            b.push_back(s % 7 == 0 ? nullptr : axes);
            c.push_back(s == 5 ? broken : (s < 30 ? third : fft));
        }
        c.push_back(weatherSecond("C", 21.0));
        store->setHistory("A", a);
        store->setHistory("B", b);
        store->setHistory("C", c);
        store->setHistory("D", {nullptr, nullptr});
        registry = {{"A", nullptr, true},
                    {"B", nullptr, true},
                    {"E", nullptr, true},
                    {"C", nullptr, true},
                    {"D", nullptr, true}};
    }

    std::shared_ptr<HistoryAnswers> answers(std::size_t levelBytes = 64u << 20,
                                            std::size_t passBytes = SpectrumColumns::kPassBytes) {
        HistoryAnswers::Options options;
        options.smallAnswer = 4 * 1024;
        options.piece = 4 * 1024;
        options.levelBytes = levelBytes;
        options.passBytes = passBytes;
        return std::make_shared<HistoryAnswers>(options);
    }

    // The answer built whole, as a channel run gets it.
    static std::string built(Action& action, const json& params) {
        Request request(json{{"Request", action.name()}, {"Params", params}}, std::string("127.0.0.1"));
        action.execute(request, {});
        EXPECT_FALSE(request.isFile());
        return request.get_response_to_send();
    }

    struct Streamed {
        std::string text;
        bool whole = false;
        std::size_t chunks = 0;
    };
    // What a server that streams sends of it.
    static Streamed streamed(Request& request) {
        Streamed out;
        EXPECT_TRUE(request.isStreamedJson());
        auto file = request.takeFileAnswer();
        std::size_t index = 0;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            const bool ready = file->isReady();
            while (index < file->size()) {
                out.text += file->take(index++)->bytes;
                ++out.chunks;
            }
            if (ready) break;
            std::this_thread::sleep_for(1ms);
        }
        out.whole = file->isReady() && !file->failed();
        return out;
    }
    static std::unique_ptr<Request> streamable(Action& action, const json& params) {
        auto request =
            std::make_unique<Request>(json{{"Request", action.name()}, {"Params", params}}, std::string("127.0.0.1"));
        request->allowStreamedAnswer();
        return request;
    }

    DeviceListing listing() {
        return [this] { return registry; };
    }

    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::vector<RegisteredDevice> registry;
};

TEST_F(HistoryStreamingTest, StreamedAnswersAreTheBuiltAnswersByteForByte) {
    sim::LogCapture log;
    const json kParams[] = {json{{"period", 3600}}, json{{"period", 100}, {"vibrationsDB", true}},
                            json{{"period", 3600}, {"average", true}, {"results", {"LAeq", "RMS X"}}}};
    auto shared = answers();
    getHistoricalSpectrumAction spectrum(listing(), store, nullptr, shared);
    getHistoricalResultsAction results(store, nullptr, shared);
    int longAnswers = 0;
    for (const auto& params : kParams) {
        for (Action* action : {static_cast<Action*>(&spectrum), static_cast<Action*>(&results)}) {
            SCOPED_TRACE(action->name() + " " + params.dump());
            const std::string whole = built(*action, params);
            auto request = streamable(*action, params);
            action->execute(*request, {});
            if (whole.size() < 4 * 1024) {
                EXPECT_FALSE(request->isFile()) << "a short answer goes out whole";
                EXPECT_EQ(request->get_response_to_send(), whole);
                continue;
            }
            ++longAnswers;
            const Streamed sent = streamed(*request);
            EXPECT_TRUE(sent.whole);
            EXPECT_GE(sent.chunks, 2u);
            EXPECT_EQ(sent.text.size(), whole.size());
            EXPECT_TRUE(sent.text == whole) << "the streamed text parts from the built one";
            EXPECT_EQ(json::parse(sent.text)["Status"], "ok");
        }
    }
    EXPECT_GE(longAnswers, 4);
    EXPECT_TRUE(log.contains("Error processing historical spectrum for device C"));
}

// A window too large for one pass is read again for each part of its bands: the answer is the
// one read in a single pass, byte for byte, with the same lines in the log, whatever the parts.
TEST_F(HistoryStreamingTest, AWindowReadInPassesIsAnsweredAsInOne) {
    const json kParams[] = {json{{"period", 3600}}, json{{"period", 100}, {"vibrationsDB", true}},
                            json{{"period", 25}}};
    // About a hundred of "A"'s bands a pass ("B" in two), a third of them, all in one.
    const std::size_t kPassBytes[] = {100 * 60 * 2, 1601 * 60 * 2 / 3, std::size_t{1} << 40};
    auto once = answers(64u << 20, 0);
    getHistoricalSpectrumAction whole(listing(), store, nullptr, once);
    for (const auto& params : kParams) {
        std::string expected;
        std::size_t errors = 0, warnings = 0;
        {
            sim::LogCapture log;
            expected = built(whole, params);
            errors = log.count("Error processing historical spectrum for device C");
            warnings = log.count("Problem converting unit");
        }
        for (const std::size_t passBytes : kPassBytes) {
            SCOPED_TRACE(params.dump() + " in passes of " + std::to_string(passBytes) + " bytes");
            sim::LogCapture log;
            auto shared = answers(64u << 20, passBytes);
            getHistoricalSpectrumAction passes(listing(), store, nullptr, shared);
            EXPECT_TRUE(built(passes, params) == expected);
            auto request = streamable(passes, params);
            passes.execute(*request, {});
            ASSERT_TRUE(request->isFile());
            const Streamed sent = streamed(*request);
            EXPECT_TRUE(sent.whole);
            EXPECT_TRUE(sent.text == expected);
            EXPECT_EQ(log.count("Error processing historical spectrum for device C"), 2 * errors);
            EXPECT_EQ(log.count("Problem converting unit"), 2 * warnings);
        }
    }
}

// A pass holds only the levels of its part of the bands.
TEST_F(HistoryStreamingTest, APassHoldsTheLevelsOfItsPartOnly) {
    const SecondRenderer<SpectrumColumns> render = [](const Measurement& second, SpectrumColumns& columns) {
        if (second.context.type == MeasurementType::METEO) return false;
        static const std::vector<double> kNoLevels;
        const auto bands = second.spectrumBands();
        columns.addSpectrum(second.header, bands.get(), bands ? second.spectrumvalues->levels : kNoLevels,
                            targetUnit(second.context, false));
        return true;
    };
    auto text = [&](std::size_t passBytes, std::size_t* passes, std::size_t* mostHeld) {
        auto room = ByteBudget::create(64u << 20);
        SpectrumColumns table(room, {}, passBytes);
        EXPECT_TRUE(readWindow<SpectrumColumns>(*store, "A", 3600, table, render, "failed ", {}));
        std::string out;
        *mostHeld = room->inUse();
        while (table.writeSome(out, 4096)) *mostHeld = std::max(*mostHeld, room->inUse());
        *passes = table.passes();
        return out;
    };
    std::size_t passes = 0, held = 0, halves = 0, halfHeld = 0;
    const std::string one = text(0, &passes, &held);
    EXPECT_EQ(passes, 1u);
    EXPECT_EQ(held, 1601u * 60 * 2);
    // Just under all of "A"'s levels: two passes of 801 and 800 bands.
    EXPECT_TRUE(text(1601 * 60 * 2 - 1, &halves, &halfHeld) == one);
    EXPECT_EQ(halves, 2u);
    EXPECT_EQ(halfHeld, 801u * 60 * 2);
}

TEST_F(HistoryStreamingTest, AShortAnswerGoesOutWhole) {
    getHistoricalSpectrumAction spectrum(listing(), store, nullptr);
    auto request = streamable(spectrum, {{"devices", {"D"}}});
    spectrum.execute(*request, {});
    EXPECT_FALSE(request->isFile());
    EXPECT_EQ(json::parse(request->get_response_to_send())["Response"], json::parse(R"([{"results": []}])"));
}

// A store that fails on one serial's history.
class FailingStore : public FakeStore {
public:
    std::unique_ptr<HistoryWindow> window(const std::string& serial, std::size_t maxEntries) const override {
        if (serial == "B") throw std::runtime_error("the history file cannot be read");
        return FakeStore::window(serial, maxEntries);
    }
};

TEST_F(HistoryStreamingTest, AFailureAfterTheFirstByteEndsTheStreamShort) {
    auto failing = std::make_shared<FailingStore>();
    for (const auto& serial : {"A", "B"}) failing->setHistory(serial, store->history(serial, 3600));
    sim::LogCapture log;
    auto shared = answers();
    {
        SCOPED_TRACE("after the first meter's bytes");
        getHistoricalSpectrumAction spectrum(listing(), failing, nullptr, shared);
        auto request = streamable(spectrum, json::object());
        spectrum.execute(*request, {});
        const Streamed sent = streamed(*request);
        EXPECT_FALSE(sent.whole);
        EXPECT_EQ(
            sent.text.rfind(R"({"Request": "getSpectrumHistory", "Status": "ok", "Response": [{"serial": "A")", 0), 0u);
        EXPECT_FALSE(json::accept(sent.text)) << "no complete-looking answer";
        EXPECT_TRUE(log.contains("History answer broken off after its first bytes: the history file cannot be read"));
    }
    {
        SCOPED_TRACE("before the first byte: the dispatcher answers the error as before");
        registry = {{"B", nullptr, true}};
        getHistoricalSpectrumAction spectrum(listing(), failing, nullptr, shared);
        auto request = streamable(spectrum, json::object());
        EXPECT_THROW(spectrum.execute(*request, {}), std::runtime_error);
        EXPECT_FALSE(request->isFile());
    }
}

// The level room is shared: an answer whose client takes nothing holds one table and keeps no
// other answer waiting; once two do, a third waits until one of them has been sent on. No answer
// changes by it.
TEST_F(HistoryStreamingTest, AnswersAtOnceShareTheRoomForLevels) {
    registry = {{"A", nullptr, true}};
    // Room for the levels of two meters "A" (1601 bands of one axis over 60 seconds each).
    auto shared = answers(2 * 1601 * 60 * 2);
    getHistoricalSpectrumAction spectrum(listing(), store, nullptr, shared);
    const std::string whole = built(spectrum, json::object());

    // The feeders hold their levels while their clients take nothing.
    auto first = streamable(spectrum, json::object());
    spectrum.execute(*first, {});
    ASSERT_TRUE(first->isStreamedJson());
    auto second = streamable(spectrum, json::object());
    auto executed = std::async(std::launch::async, [&] { spectrum.execute(*second, {}); });
    ASSERT_EQ(executed.wait_for(10s), std::future_status::ready) << "one stalled answer keeps none waiting";
    EXPECT_EQ(shared->levelRoom()->inUse(), shared->levelRoom()->capacity());

    auto third = streamable(spectrum, json::object());
    executed = std::async(std::launch::async, [&] { spectrum.execute(*third, {}); });
    EXPECT_EQ(executed.wait_for(100ms), std::future_status::timeout) << "it waits for the room";
    EXPECT_EQ(streamed(*first).text, whole);
    ASSERT_EQ(executed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(streamed(*second).text, whole);
    EXPECT_EQ(streamed(*third).text, whole);
}

// A feeder waits for its client as long as the client is there; it ends once the client leaves or
// the service stops.
TEST_F(HistoryStreamingTest, AFeederEndsWhenItsClientLeavesOrItsServiceStops) {
    auto eventually = [](const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return condition();
    };
    {
        auto shared = answers();
        getHistoricalSpectrumAction spectrum(listing(), store, nullptr, shared);
        auto request = streamable(spectrum, json::object());
        spectrum.execute(*request, {});
        auto file = request->takeFileAnswer();
        EXPECT_EQ(shared->feeding(), 1u);
        file->abandon();
        EXPECT_TRUE(eventually([&] { return shared->feeding() == 0; }));
    }
    std::shared_ptr<FileAnswer> file;
    {
        auto shared = answers();
        getHistoricalSpectrumAction spectrum(listing(), store, nullptr, shared);
        auto request = streamable(spectrum, json::object());
        spectrum.execute(*request, {});
        file = request->takeFileAnswer();
    }
    EXPECT_TRUE(file->abandoned());
    EXPECT_FALSE(file->isReady() && !file->failed());
}

// Over HTTP a long answer is chunked to an HTTP/1.1 client and ends with the connection for an
// HTTP/1.0 one, its body the built answer's bytes; a short one keeps its length; one that fails
// after its first byte lacks its last chunk.
TEST_F(HistoryStreamingTest, OverHttpTheBodyIsTheBuiltAnswer) {
    setApiSettingReader([](const std::string& key, const json& def) { return key == "echo" ? json(false) : def; });
    auto failing = std::make_shared<FailingStore>();
    for (const auto& serial : {"A", "B"}) failing->setHistory(serial, store->history(serial, 3600));
    const std::vector<RegisteredDevice> failingRegistry{{"A", nullptr, true}, {"B", nullptr, true}};
    auto shared = answers();
    auto results = std::make_shared<getHistoricalResultsAction>(store, nullptr, shared);
    const std::string whole = built(*results, json::object());
    ASSERT_GT(whole.size(), 8u * 1024) << "long enough to be streamed";
    const std::vector<std::shared_ptr<Action>> actions{
        results,
        std::make_shared<getHistoricalSpectrumAction>([=] { return failingRegistry; }, failing, nullptr, shared)};
    TokenManager tokens;
    InterpretInterface dispatcher(actions, DispatcherOptions{false, &tokens});
    WorkerPool workers(2);
    ClientCommunicationOptions options;
    options.certificateDir = "/nonexistent-orva-certificates";
    options.filePollInterval = 20ms;
    ClientCommunication server(0, dispatcher, workers, options);
    server.initialize();

    struct Case {
        const char* note;
        std::string body;
        const char* version;
    } cases[] = {{"HTTP/1.1", R"({"Request": "getResultsHistory"})", "HTTP/1.1"},
                 {"HTTP/1.0", R"({"Request": "getResultsHistory"})", "HTTP/1.0"},
                 {"short", R"({"Request": "getResultsHistory", "Params": {"devices": ["D"]}})", "HTTP/1.1"},
                 {"failing", R"({"Request": "getSpectrumHistory"})", "HTTP/1.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        test::RawConnection client(server.port());
        client.send(test::postText(c.body, "", c.version));
        bool eof = false;
        const auto answer = test::parseAnswer(client.readAnswer(10s, &eof), eof);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-type"), "application/json");
        const std::string note = c.note;
        if (note == "short") {
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
            EXPECT_EQ(json::parse(answer.body)["Response"], json::parse(R"([{"results": []}])"));
            continue;
        }
        EXPECT_TRUE(eof) << "the connection ends the answer";
        if (note == "HTTP/1.0") {
            EXPECT_EQ(answer.header("Transfer-Encoding"), "");
            EXPECT_TRUE(answer.body == whole);
            continue;
        }
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
        bool complete = false;
        const std::string body = test::dechunk(answer.body, &complete);
        if (note == "failing") {
            EXPECT_FALSE(complete) << "no last chunk";
            EXPECT_EQ(body.rfind(R"({"Request": "getSpectrumHistory", "Status": "ok", "Response": [{"serial": "A")", 0),
                      0u);
        } else {
            EXPECT_TRUE(complete);
            EXPECT_TRUE(body == whole);
        }
    }
    setApiSettingReader({});
}

}  // namespace
}  // namespace orva
