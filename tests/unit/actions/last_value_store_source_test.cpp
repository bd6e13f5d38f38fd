#include "actions/last_value_store_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "actions/get_historical_results_action.hpp"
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
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        LastValueContainer::Options options;
        options.databasePath = dir / "buffer.db";
        options.clock = clock;
        options.startThreads = false;
        store = std::make_unique<LastValueContainer>(options);
        for (int i = 0; i < 10; ++i) store->putBuffer(soundPoll("000123"), "000123", 1000.0 + i);
        store->putBuffer(soundPoll("2002"), "2002", 1005.0);
        clock->now = 1014.0;
    }
    ~StoreSourceTest() override {
        store.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
    std::unique_ptr<LastValueContainer> store;
};

TEST_F(StoreSourceTest, HistoryIsTheNewestWindowWithEmptySecondsUpToNow) {
    LastValueStoreSource source(store.get());
    auto window = source.history("000123", 15);
    ASSERT_EQ(window.size(), 15u);
    EXPECT_NE(window[9], nullptr);
    for (std::size_t i = 10; i < 15; ++i) EXPECT_EQ(window[i], nullptr) << i;
    auto last = source.history("000123", 7);
    ASSERT_EQ(last.size(), 7u);
    EXPECT_NE(last[0], nullptr);
    EXPECT_NE(last[1], nullptr);
    EXPECT_EQ(last[2], nullptr);
    EXPECT_EQ(source.history("123", 15).size(), 0u);
    EXPECT_EQ(source.historySerials(), (std::vector<std::string>{"000123", "2002"}));
}

TEST_F(StoreSourceTest, AClockJumpCostsNoMoreThanTheWindow) {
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

TEST_F(StoreSourceTest, LatestValueByTheSerialAsItIs) {
    LastValueStoreSource source(store.get());
    EXPECT_EQ(source.latest("000123"), nullptr);
    auto m = soundPoll("000123");
    store->set("000123", m);
    EXPECT_EQ(source.latest("000123"), m);
    EXPECT_EQ(source.latest("123"), nullptr);
}

}  // namespace
}  // namespace orva
