/*
 * Checks the reply with the latest measurement of each registered device: which devices are
 * listed, in what order and unit, and what happens when one has no value. The fixture pairs a
 * registry with a fake store, and both are read when a request runs, so a test changes them first
 * and then sends it. Vibration values are stored in dB and converted for each reply, which must
 * leave the stored measurement untouched for the next reader.
 */
#include "actions/get_results_action.hpp"

#include <gtest/gtest.h>

#include "unit/actions/meter_test_support.hpp"

namespace orva {
namespace {

using namespace orva::test;

class GetResultsTest : public ::testing::Test {
protected:
    GetResultsTest() {
        // The serials are deliberately not in sorted order, so a reply that sorted them would fail
        // the order checks.
        registry = {{"1001", nullptr, true}, {"000123", nullptr, true}, {"2002", nullptr, true}};
        store->setLatest("1001", soundPoll("1001"));
        store->setLatest("000123", vibrationPoll("000123", "617"));
        store->setLatest("2002", vibrationPoll("2002", "663"));
    }
    GetResultsAction action() {
        // The lambda returns the registry as it is at the time of the call, so devices added after
        // construction are seen too.
        return GetResultsAction([this] { return registry; }, store, readTimes.recorder());
    }
    json request(json params) {
        auto a = action();
        return run(a, withParams(std::move(params)));
    }

    std::vector<RegisteredDevice> registry;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    ReadTimes readTimes;
};

TEST_F(GetResultsTest, WithoutParamsAnswersEveryMeterInRegistryOrderAndDisplayUnit) {
    auto a = action();
    json reply = run(a, json::object());
    ASSERT_EQ(reply["Status"], "ok");
    const json& response = reply["Response"];
    ASSERT_EQ(response.size(), 3u);
    EXPECT_EQ(response[0]["serial"], "1001");
    EXPECT_EQ(response[1]["serial"], "000123");
    EXPECT_EQ(response[2]["serial"], "2002");
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"1001", "000123", "2002"}));
    // Key order of a result object.
    std::vector<std::string> keys;
    // The check relies on a JSON type that keeps the order of insertion.
    for (const auto& item : response[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode", "results"}));
}

// A vibration level turns into a linear value as 10^((dB - 120) / 20): 140 dB gives 10, 100 dB
// gives 0.1 and 120 dB gives 1. Both vibration models give the same numbers and differ only in the
// unit. Sound levels are in dB already, so vibrationsDB changes nothing for meter 1001.
TEST_F(GetResultsTest, ConversionTable) {
    struct Case {
        const char* serial;
        bool vibrationsDB;
        const char* unit;
        std::vector<double> values;  // in name order: Max, Peak, RMS
    } cases[] = {
        {"000123", false, "m/s\u00b2", {10, 0.1, 1}}, {"2002", false, "mm/s", {10, 0.1, 1}},
        {"000123", true, "dB", {140, 100, 120}},      {"2002", true, "dB", {140, 100, 120}},
        {"1001", false, "dB", {45.1, 60.3, 50.2}},    {"1001", true, "dB", {45.1, 60.3, 50.2}},
    };
    for (const auto& c : cases) {
        json reply = request({{"devices", {c.serial}}, {"vibrationsDB", c.vibrationsDB}});
        ASSERT_EQ(reply["Response"].size(), 1u) << c.serial;
        const json& results = reply["Response"][0]["results"];
        for (const auto& r : results) {
            // Entries without a number, such as "N/A", are exempt from the unit check.
            if (r["value"].is_number()) {
                EXPECT_EQ(r["unit"], c.unit) << c.serial << r.dump();
            }
        }
        std::vector<double> expected = c.values;
        std::vector<double> got;
        // Values are collected in this fixed order of names, whatever order the reply has. Names
        // the meter does not have add nothing, so one list serves both kinds of meter.
        for (const char* name : {"Max", "Peak", "RMS", "Lmax", "Lpeak", "Leq"}) {
            for (const auto& r : results) {
                if (r["name"] == name) got.push_back(r["value"].get<double>());
            }
        }
        if (std::string(c.serial) == "1001") expected = {45.1, 60.3, 50.2};
        EXPECT_EQ(got, expected) << c.serial << " vibrationsDB " << c.vibrationsDB;
    }
}

TEST_F(GetResultsTest, StoredValuesNeverChangeBetweenReadersOfDifferentUnits) {
    // The first reader gets m/s². If that conversion wrote into the stored values, the decibel
    // request after it would no longer find 140, 100 and 120.
    request({{"devices", {"000123"}}});
    json decibels = request({{"devices", {"000123"}}, {"vibrationsDB", true}});
    EXPECT_EQ(numbers(decibels["Response"][0]["results"]), (std::vector<double>{140, 100, 120}));
    auto stored = store->latest("000123")->get();
    // The results are held through pointers, so copying the measurement alone would still share
    // them.
    for (const auto& value : stored.results) EXPECT_EQ(value->unit, "dB");
}

TEST_F(GetResultsTest, ResultsFilterAndAverage) {
    // The filter selects but does not sort: Max comes before RMS although it was asked for second.
    // The unknown name is ignored.
    json listed = request({{"devices", {"000123"}}, {"results", {"RMS", "Max", "Nope"}}});
    const json& results = listed["Response"][0]["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["name"], "Max");
    EXPECT_EQ(results[1]["name"], "RMS");

    // The names may also come as one text separated by semicolons, and an empty list means no
    // filter.
    json text = request({{"devices", {"000123"}}, {"results", "RMS;Peak"}});
    EXPECT_EQ(text["Response"][0]["results"].size(), 2u);
    json all = request({{"devices", {"000123"}}, {"results", json::array()}});
    EXPECT_EQ(all["Response"][0]["results"].size(), 3u);

    // The boolean true and the number 1 switch averaging on; the text "true" and the number 2 do
    // not.
    struct Case {
        json average;
        bool averaged;
    } cases[] = {{true, true}, {1, true}, {"true", false}, {false, false}, {2, false}};
    for (const auto& c : cases) {
        json reply = request({{"devices", {"1001"}}, {"average", c.average}});
        const json& entry = reply["Response"][0];
        EXPECT_EQ(entry.contains("integration period"), c.averaged) << c.average.dump();
        if (c.averaged) {
            // The position of a key is its distance from the first one. The period has to stand
            // directly before "results".
            auto period = std::distance(entry.begin(), entry.find("integration period"));
            auto results = std::distance(entry.begin(), entry.find("results"));
            EXPECT_EQ(period + 1, results);
        }
    }
    EXPECT_EQ(request({{"results", 5}})["Status"], "error");
}

TEST_F(GetResultsTest, DevicesSelection) {
    // An empty list and null both select everything. Otherwise the reply follows the registry, not
    // the request, and a serial named twice is answered once. The text "123" must match exactly
    // and finds nothing, while the integer 123 finds "000123".
    struct Case {
        json devices;
        std::vector<std::string> serials;
    } cases[] = {
        {json::array(), {"1001", "000123", "2002"}},
        {nullptr, {"1001", "000123", "2002"}},
        {{"2002", "1001"}, {"1001", "2002"}},
        {{"000123"}, {"000123"}},
        {{"123"}, {}},
        {{123}, {"000123"}},
        {{"1001", "1001"}, {"1001"}},
        {{"nope", 2002}, {"2002"}},
    };
    for (const auto& c : cases) {
        json reply = request({{"devices", c.devices}});
        EXPECT_EQ(reply["Status"], "ok") << c.devices.dump();
        std::vector<std::string> serials;
        for (const auto& entry : reply["Response"]) serials.push_back(entry["serial"]);
        EXPECT_EQ(serials, c.serials) << c.devices.dump();
    }
    json text = request({{"devices", "1001"}});
    // A bare string is refused even though it names a registered serial.
    EXPECT_EQ(text["Status"], "error");
    EXPECT_EQ(text["Response"], json::array());
}

TEST_F(GetResultsTest, OneMeterWithoutValuesDoesNotTakeTheReplyDown) {
    // Placed between two working meters, so the test shows that the entries before and after it
    // survive. The store has no measurement for this serial.
    registry.insert(registry.begin() + 1, RegisteredDevice{"3003", nullptr, true});
    // A weather station without a reading yet is passed over.
    registry.push_back(RegisteredDevice{"000000000", nullptr, false});
    json reply = request(json::object());
    ASSERT_EQ(reply["Status"], "ok");
    // Three meters with values and the one that failed make four; the station adds no entry.
    ASSERT_EQ(reply["Response"].size(), 4u);
    EXPECT_EQ(reply["Response"][1],
              json({{"serial", "3003"}, {"status", "failed"}, {"error", "No measurement available"}}));
    EXPECT_EQ(reply["Response"][2]["serial"], "000123");
}

TEST_F(GetResultsTest, ValueWithoutNumberIsLeftAsItIsAndTheOthersConvert) {
    // P is sent without a number. Peak becomes "N/A", while Max and RMS on either side of it are
    // still converted, 140 dB to 10 and 120 dB to 1.
    store->setLatest("000123", vibrationPoll("000123", "617", "#2,R120,P,M140;"));
    json reply = request({{"devices", {"000123"}}});
    const json& results = reply["Response"][0]["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], json({{"name", "Max"}, {"value", 10}, {"unit", "m/s\u00b2"}}));
    EXPECT_EQ(results[1]["value"], "N/A");
    EXPECT_EQ(results[2], json({{"name", "RMS"}, {"value", 1}, {"unit", "m/s\u00b2"}}));
    EXPECT_EQ(reply["Status"], "ok");
}

TEST_F(GetResultsTest, ReadingLevelFollowsTheSetting) {
    auto a = action();
    // Asked of the action directly; no request is run for it.
    EXPECT_EQ(a.tokenRequire(), EtokenRequireLevel::requireOnWifi);
}

}  // namespace
}  // namespace orva
