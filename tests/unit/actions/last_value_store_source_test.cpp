/*
 * Checks that history read from the last-value store is the same whatever state the stored seconds
 * are in. The fixture fills a LastValueContainer, backed by a database file and with its
 * background threads off, under a clock that the tests set by hand. The tests read it through
 * LastValueStoreSource, directly or by way of the history actions, and one closes and reopens the
 * database to compare the answers.
 */
#include "actions/last_value_store_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "actions/get_historical_results_action.hpp"
#include "actions/get_historical_spectrum_action.hpp"
#include "actions/history_answer.hpp"
#include "measurement/last_value_container.hpp"
#include "unit/actions/meter_test_support.hpp"

namespace orva {
namespace {

using namespace orva::test;

class SetClock : public TrustedClock {
public:
    double nowEpochSeconds() override { return now.load(); }
    std::atomic<double> now{1000.0};
};

class StoreSourceTest : public ::testing::Test {
protected:
    StoreSourceTest() {
        dir = std::filesystem::temp_directory_path() /
              ("orva-store-source-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left by an aborted run would add their rows to the seconds counted below.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        LastValueContainer::Options options;
        options.databasePath = dir / "buffer.db";
        options.clock = clock;
        options.startThreads = false;
        store = std::make_unique<LastValueContainer>(options);
        // Seconds 1000 to 1009 hold a measurement; with the clock then set to 1014, seconds 1010
        // to 1014 stay empty.
        for (int i = 0; i < 10; ++i) store->putBuffer(soundPoll("000123"), "000123", 1000.0 + i);
        store->putBuffer(soundPoll("2002"), "2002", 1005.0);
        clock->now = 1014.0;
    }
    ~StoreSourceTest() override {
        // The store goes first, so that it is gone before its database file is deleted.
        store.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
    std::unique_ptr<LastValueContainer> store;
};

TEST_F(StoreSourceTest, HistoryIsTheNewestWindowWithEmptySecondsUpToNow) {
    LastValueStoreSource source(store.get());
    // Fifteen seconds ending at 1014 begin at 1000, so index 9 is second 1009, the last one
    // stored. A window of seven begins at 1008 and so holds two measurements before the nulls.
    auto window = source.history("000123", 15);
    ASSERT_EQ(window.size(), 15u);
    EXPECT_NE(window[9], nullptr);
    for (std::size_t i = 10; i < 15; ++i) EXPECT_EQ(window[i], nullptr) << i;
    auto last = source.history("000123", 7);
    ASSERT_EQ(last.size(), 7u);
    EXPECT_NE(last[0], nullptr);
    EXPECT_NE(last[1], nullptr);
    EXPECT_EQ(last[2], nullptr);
    // Serials are compared as text: without its leading zeros this one is unknown and gives an
    // empty vector, not fifteen nulls.
    EXPECT_EQ(source.history("123", 15).size(), 0u);
    EXPECT_EQ(source.historySerials(), (std::vector<std::string>{"000123", "2002"}));
}

TEST_F(StoreSourceTest, AClockJumpCostsNoMoreThanTheWindow) {
    // Five billion seconds now lie between the last stored one and the present. Filling that gap
    // second by second would be hopeless, so the work has to be bounded by the 300 asked for.
    clock->now = 1014.0 + 5e9;
    LastValueStoreSource source(store.get());
    auto window = source.history("000123", 300);
    ASSERT_EQ(window.size(), 300u);
    for (const auto& entry : window) EXPECT_EQ(entry, nullptr);

    getHistoricalResultsAction action(std::make_shared<LastValueStoreSource>(store.get()));
    json reply = run(action, withParams({{"period", 60}}));
    ASSERT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Response"], json::array({{{"results", json::array()}}, {{"results", json::array()}}}));
}

// A KX17 with a 1601-line FFT, or a KX20 with three axes, levels as meters send them but a few.
std::shared_ptr<const Measurement> spectrumPoll(const std::string& serial, bool axes, int seed) {
    MeasurementAnswers a;
    a.deviceInfo = DeviceIdentity{serial, axes ? "620" : "617", "1", axes ? "KX20" : "KX17"};
    a.general = axes ? "#1,D10m;" : "#1,F2:1,C1:1,L0,D1m;";
    a.values = axes ? "#2,1,R95.2,O80,2,R90;" : "#2,1,R45.3,M60.1;";
    SpectrumData spectrum;
    for (int i = 0; i < (axes ? 108 : 1601); ++i) spectrum.levels.push_back((2000 + (i * 37 + seed) % 9000) / 100.0);
    // The loop makes levels with two decimals from 20.00 to 109.99. These two break the pattern,
    // one with a third decimal and one that is not a number, and must come out alike however the
    // reading is split.
    spectrum.levels[1] = 30.005;
    spectrum.levels[2] = std::nan("");
    spectrum.separation = axes ? 0.0 : 3.125;
    spectrum.isFFT = !axes;
    a.spectrumval = spectrum;
    a.spectrumtype = axes ? "3" : "6";
    a.status = "1";
    a.measurementType = axes ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    auto m = Measurement::create(std::move(a));
    m->parse();
    return m;
}

// Spectra read in passes over the store's own seconds (rows, measurements still waiting for their
// commit, empty seconds, and all of them read back after a restart) answer as read in one.
TEST_F(StoreSourceTest, SpectraReadInPassesOverStoredSecondsAnswerAsInOne) {
    for (int i = 0; i < 14; ++i) {
        for (const bool axes : {false, true}) {
            const std::string serial = axes ? "20" : "17";
            // Seconds 1003, 1008 and 1013 are put as null. The flush comes after 1009, so the
            // later seconds are put without one.
            store->putBuffer(i % 5 == 3 ? nullptr : spectrumPoll(serial, axes, i), serial, 1000.0 + i);
        }
        if (i == 9) {
            ASSERT_TRUE(store->flush());
        }
    }
    const std::vector<RegisteredDevice> registry{{"17", nullptr, true}, {"20", nullptr, true}};
    // Calls store.get() anew each time, so after the reopening below it reads the new container.
    auto answer = [&](std::size_t passBytes) {
        HistoryAnswers::Options options;
        options.passBytes = passBytes;
        getHistoricalSpectrumAction action([&] { return registry; },
                                           std::make_shared<LastValueStoreSource>(store.get()), nullptr,
                                           std::make_shared<HistoryAnswers>(options));
        Request request(json{{"Request", action.name()}, {"Params", {{"period", 3600}}}}, std::string("127.0.0.1"));
        action.execute(request, {});
        return request.get_response_to_send();
    };
    const std::string before = answer(0);
    // Without this, two equally empty or failed answers would pass as a match.
    ASSERT_NE(before.find("\"serial\": \"20\""), std::string::npos);
    // 200 FFT lines a pass (the KX20 in one); half the KX20's bands (54 FFT lines).
    EXPECT_TRUE(answer(200 * 14 * 2) == before);
    // 54 levels for 14 seconds at two bytes each are 1512 bytes, so 108 bands need two passes and
    // 1601 lines need thirty.
    EXPECT_TRUE(answer(18 * 3 * 14 * 2) == before);

    // Assigning the new container directly would construct it while the old one still had the same
    // file in use.
    store.reset();
    LastValueContainer::Options options;
    options.databasePath = dir / "buffer.db";
    options.clock = clock;
    options.startThreads = false;
    store = std::make_unique<LastValueContainer>(options);
    EXPECT_TRUE(answer(0) == before);
    EXPECT_TRUE(answer(18 * 3 * 14 * 2) == before);
}

TEST_F(StoreSourceTest, LatestValueByTheSerialAsItIs) {
    LastValueStoreSource source(store.get());
    EXPECT_EQ(source.latest("000123"), nullptr);
    auto m = soundPoll("000123");
    // The fixture's putBuffer calls fed the history but gave no latest value; set does, and the
    // very same object comes back.
    store->set("000123", m);
    EXPECT_EQ(source.latest("000123"), m);
    EXPECT_EQ(source.latest("123"), nullptr);
}

}  // namespace
}  // namespace orva
