/*
 * Checks how stored histories become spectrum series, with one entry per second in the unit the
 * client asked for. The fixture supplies a registry, which decides the devices and their order,
 * and a fake store with their histories. Tests change either of them and then send a request. An
 * empty second stays in a series as null, and a device that has no spectrum at all keeps its place
 * in the reply with an empty list.
 */
#include "actions/get_historical_spectrum_action.hpp"

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"
#include "support/files.hpp"
#include "unit/actions/meter_test_support.hpp"

namespace orva {
namespace {

using namespace orva::test;

class SpectrumHistoryTest : public ::testing::Test {
protected:
    SpectrumHistoryTest() {
        // The last flag is false for the weather station and true for the meters.
        registry = {{"1001", nullptr, true}, {"000123", nullptr, true}, {"000000000", nullptr, false}};
        store->setHistory("1001", {soundPoll("1001"), nullptr, soundPoll("1001")});
        store->setHistory("000123", {vibrationPoll("000123", "617"), vibrationPoll("000123", "617")});
        store->setHistory("000000000", {weatherSecond("000000000", 21.0), nullptr});
    }
    json request(json params) {
        // The registry is read through the fixture when the action asks for it, so a test can
        // replace it before its request.
        getHistoricalSpectrumAction action([this] { return registry; }, store, readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }

    std::vector<RegisteredDevice> registry;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    ReadTimes readTimes;
};

TEST_F(SpectrumHistoryTest, OneSeriesEntryPerSecondInTheDisplayUnit) {
    json reply = request(json::object());
    ASSERT_EQ(reply["Status"], "ok");
    // The weather station has no spectrum: its object has no series.
    ASSERT_EQ(reply["Response"].size(), 3u);
    EXPECT_EQ(reply["Response"][2], json({{"results", json::array()}}));
    // Unlike the plain results history, this request records a read time for the devices it
    // answers, the weather station included.
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"1001", "000123", "000000000"}));

    const json& sound = reply["Response"][0];
    EXPECT_EQ(sound["serial"], "1001");
    EXPECT_FALSE(sound.contains("resultType"));
    ASSERT_FALSE(sound["results"].empty());
    for (const auto& series : sound["results"]) {
        EXPECT_EQ(series["values"].size(), 3u);
        EXPECT_TRUE(series["values"][1].is_null());
        EXPECT_EQ(series["unit"], "dB");
    }

    const json& vibration = reply["Response"][1];
    ASSERT_FALSE(vibration["results"].empty());
    for (const auto& series : vibration["results"]) {
        EXPECT_EQ(series["values"].size(), 2u);
        EXPECT_EQ(series["unit"], "m/s\u00b2");
    }
    // Each second holds a list of band values, and this poll has a single band. Its 120 dB equals
    // 1 m/s², as the decibel request below confirms.
    EXPECT_EQ(vibration["results"][0]["values"][0], json({1}));

    json decibels = request({{"devices", {"000123"}}, {"vibrationsDB", true}});
    ASSERT_EQ(decibels["Response"].size(), 1u);
    EXPECT_EQ(decibels["Response"][0]["results"][0]["values"][0], json({120.0}));
    EXPECT_EQ(decibels["Response"][0]["results"][0]["unit"], "dB");
}

TEST_F(SpectrumHistoryTest, WindowsAndSelection) {
    json last = request({{"devices", {"1001"}}, {"period", 1}});
    ASSERT_EQ(last["Response"].size(), 1u);
    EXPECT_EQ(last["Response"][0]["results"][0]["values"].size(), 1u);

    // An unknown serial is passed over without an error as long as the list itself is valid.
    json unknown = request({{"devices", {"1001", "nope"}}});
    EXPECT_EQ(unknown["Status"], "ok");
    EXPECT_EQ(unknown["Response"].size(), 1u);

    json refused = request({{"period", -10}});
    EXPECT_EQ(refused["Status"], "error");
    EXPECT_EQ(refused["Response"], json::array());

    // With empty seconds only, the device still gets an object, but one without serial or type.
    store->setHistory("1001", {nullptr, nullptr});
    json empty = request({{"devices", {"1001"}}});
    EXPECT_EQ(empty["Response"][0], json({{"results", json::array()}}));
}

TEST_F(SpectrumHistoryTest, SecondsThatCannotBeRenderedAreLoggedOncePerRequest) {
    // A vibration spectrum of a model without a band layout cannot be rendered.
    registry = {{"620", nullptr, true}};
    // All 50 entries share one measurement and each fails to render, so logging per second would
    // give 50 lines instead of one.
    store->setHistory("620", std::vector<std::shared_ptr<const Measurement>>(50, vibrationPoll("620", "620")));
    // Has to exist before the request, or the message would be missed.
    sim::LogCapture log;
    json reply = request(json::object());
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(countOf(log.text(), "Error processing historical spectrum for device 620"), 1u);
}

}  // namespace
}  // namespace orva
