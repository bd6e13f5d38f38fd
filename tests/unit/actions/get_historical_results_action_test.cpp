/*
 * Checks how stored histories, one entry per second, become one series of values per result name.
 * Each test puts histories into a fake store, runs a fresh action on it and looks the series up by
 * name; no meter is simulated. A null pointer in a history is a second without a measurement and
 * has to come out as a null value. That keeps index i on the same second in the different series
 * of a device.
 */
#include "actions/get_historical_results_action.hpp"

#include <gtest/gtest.h>

#include "unit/actions/meter_test_support.hpp"

namespace orva {
namespace {

using namespace orva::test;

using History = std::vector<std::shared_ptr<const Measurement>>;

class ResultsHistoryTest : public ::testing::Test {
protected:
    json request(json params) {
        // The action lives for one request, while the store and the recorded read times belong to
        // the fixture and last for the whole test. A history therefore has to be set before the
        // request that reads it.
        getHistoricalResultsAction action(store, readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }
    // The result points into `object`, so the reply must outlive it. It is null when no series has
    // that name, which callers either assert or rule out by their data.
    static const json* series(const json& object, const std::string& name) {
        for (const auto& s : object["results"]) {
            if (s["name"] == name) return &s;
        }
        return nullptr;
    }
    // Ten sound seconds whose "Leq" is 1..10, then `emptyAfter` empty seconds.
    static History ramp(const std::string& serial, int emptyAfter) {
        History h;
        // The number after R becomes the "Leq" value, so second i carries the value i and a
        // shifted or reversed series is noticed.
        for (int i = 1; i <= 10; ++i) h.push_back(soundPoll(serial, "#2,R" + std::to_string(i) + ";"));
        for (int i = 0; i < emptyAfter; ++i) h.push_back(nullptr);
        return h;
    }

    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    ReadTimes readTimes;
};

TEST_F(ResultsHistoryTest, SeriesHaveOneEntryPerSecondWithNullForEmptySeconds) {
    // Ten measured and five empty seconds make 15 entries, exactly the period asked for, so
    // nothing is cut off.
    store->setHistory("1001", ramp("1001", 5));
    json reply = request({{"period", 15}});
    ASSERT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 1u);
    const json& object = reply["Response"][0];
    EXPECT_EQ(object["serial"], "1001");
    EXPECT_EQ(object["type"], "KX657");
    EXPECT_EQ(object["status"], "ok");
    // These two keys belong to the reply with the latest results and must not appear in a history.
    EXPECT_FALSE(object.contains("measurement"));
    EXPECT_FALSE(object.contains("measurementMode"));
    const json* leq = series(object, "Leq");
    ASSERT_NE(leq, nullptr);
    json expected = json::array();
    for (int i = 1; i <= 10; ++i) expected.push_back(static_cast<double>(i));
    for (int i = 0; i < 5; ++i) expected.push_back(nullptr);
    EXPECT_EQ((*leq)["values"], expected);
    EXPECT_EQ((*leq)["unit"], "dB");
    for (const auto& s : object["results"]) EXPECT_EQ(s["values"].size(), 15u) << s["name"];
    // Reading the history store talks to no meter: the downloader's chunks stay large.
    EXPECT_TRUE(readTimes.serials.empty());
}

TEST_F(ResultsHistoryTest, AWeatherStationsSeriesHaveNoUnit) {
    store->setHistory("3003", {weatherSecond("3003", 21.5), nullptr, weatherSecond("3003", 22.0)});
    json reply = request(json::object());
    ASSERT_EQ(reply["Response"].size(), 1u);
    const json* temperature = series(reply["Response"][0], "Temperature");
    ASSERT_NE(temperature, nullptr);
    EXPECT_EQ((*temperature)["values"], json({21.5, nullptr, 22.0}));
    // The "unit" key is still there, with null as its value.
    EXPECT_TRUE((*temperature)["unit"].is_null());
}

TEST_F(ResultsHistoryTest, PeriodTable) {
    // Only the oldest of the 400 seconds is measured, so a series can appear only if the window
    // reaches back over the whole history.
    History h;
    h.push_back(soundPoll("1001"));
    for (int i = 1; i < 400; ++i) h.push_back(nullptr);
    store->setHistory("1001", h);
    // Without a period the window is 300 seconds. Numeric text is accepted, 90.7 is cut to 90, and
    // true counts as 1. Null, other text and an array select the whole history, and 1000 is
    // limited to the 400 seconds there are.
    struct Case {
        json params;
        std::size_t seconds;
    } cases[] = {
        {json::object(), 300},        {{{"period", "120"}}, 120}, {{{"period", 90.7}}, 90},
        {{{"period", nullptr}}, 400}, {{{"period", "abc"}}, 400}, {{{"period", json::array()}}, 400},
        {{{"period", true}}, 1},      {{{"period", 1000}}, 400},
    };
    for (const auto& c : cases) {
        json reply = request(c.params);
        ASSERT_EQ(reply["Response"].size(), 1u) << c.params.dump();
        const json& object = reply["Response"][0];
        if (c.seconds < 400) {
            // The one measured second is outside the window: empty seconds only.
            EXPECT_EQ(object, json({{"results", json::array()}})) << c.params.dump();
        } else {
            ASSERT_FALSE(object["results"].empty());
            EXPECT_EQ(object["results"][0]["values"].size(), c.seconds) << c.params.dump();
        }
    }
    // Values that come to zero or less are refused, including numeric text and false, which counts
    // as 0. The error reply still carries an empty "Response" array.
    for (json period : {json(0), json(-10), json("-5"), json(false)}) {
        json reply = request({{"period", period}});
        EXPECT_EQ(reply["Status"], "error") << period.dump();
        EXPECT_EQ(reply["StatusMessage"], "The \"period\" parameter must be a positive number of seconds");
        EXPECT_EQ(reply["Response"], json::array());
    }
}

TEST_F(ResultsHistoryTest, ChangedResultNamesStayAlignedWithTheSeconds) {
    // The third second has no M value, so "Lmax" needs a null there besides the one for the empty
    // second. Without it the series would have three entries and 62 would land on the third second
    // instead of the fourth.
    store->setHistory("1001", {soundPoll("1001", "#2,R50,M60;"), nullptr, soundPoll("1001", "#2,R51;"),
                               soundPoll("1001", "#2,R52,M62;")});
    json reply = request({{"results", {"Leq", "Lmax"}}});
    const json& object = reply["Response"][0];
    ASSERT_EQ(object["results"].size(), 2u);
    EXPECT_EQ((*series(object, "Leq"))["values"], json({50.0, nullptr, 51.0, 52.0}));
    EXPECT_EQ((*series(object, "Lmax"))["values"], json({60.0, nullptr, nullptr, 62.0}));
}

TEST_F(ResultsHistoryTest, UnitsPerSeriesAndSerialsAsTheyAre) {
    // In the second poll P comes without a number. Such a value shows as "N/A", while null is kept
    // for a second in which the name is absent or nothing was measured.
    History h = {vibrationPoll("000123", "617"), vibrationPoll("000123", "617", "#2,R120,P,M140;")};
    store->setHistory("000123", h);
    store->setHistory("2002", {vibrationPoll("2002", "663")});
    json reply = request(json::object());
    ASSERT_EQ(reply["Response"].size(), 2u);
    const json& first = reply["Response"][0];
    EXPECT_EQ(first["serial"], "000123");
    // The stored level of 120 dB is shown as 1 m/s² here and as 120 once vibrationsDB is set.
    EXPECT_EQ((*series(first, "RMS"))["values"], json({1, 1}));
    EXPECT_EQ((*series(first, "RMS"))["unit"], "m/s\u00b2");
    EXPECT_EQ((*series(first, "Peak"))["values"], json({0.1, "N/A"}));
    EXPECT_EQ((*series(first, "Peak"))["unit"], "m/s\u00b2");
    // The unit depends on the meter model: mm/s for 663, m/s² for 617.
    EXPECT_EQ((*series(reply["Response"][1], "RMS"))["unit"], "mm/s");

    json decibels = request({{"vibrationsDB", true}, {"devices", {"000123"}}});
    ASSERT_EQ(decibels["Response"].size(), 1u);
    EXPECT_EQ((*series(decibels["Response"][0], "RMS"))["values"], json({120.0, 120.0}));
    EXPECT_EQ((*series(decibels["Response"][0], "RMS"))["unit"], "dB");

    // An integer finds the serial despite its leading zeros. A bare string in place of the list is
    // an error, even when it is a valid serial.
    json integer = request({{"devices", {123}}});
    EXPECT_EQ(integer["Response"].size(), 1u);
    EXPECT_EQ(request({{"devices", "000123"}})["Status"], "error");
}

TEST_F(ResultsHistoryTest, AverageOnlyForTrueAndEmptyHistoriesLeftOut) {
    store->setHistory("1001", {soundPoll("1001")});
    // A device whose history has no entries at all gets no object in the reply, so only 1001 is
    // counted.
    store->setHistory("1002", {});
    json averaged = request({{"average", true}, {"results", {"Leq"}}});
    ASSERT_EQ(averaged["Response"].size(), 1u);
    EXPECT_EQ((*series(averaged["Response"][0], "Leq"))["values"], json({49.0}));
    // Here only the boolean true selects the averaged value 49.0. The number 1 and the text "true"
    // leave the latest value, 50.2.
    for (json notTrue : {json(1), json("true")}) {
        json latest = request({{"average", notTrue}, {"results", {"Leq"}}});
        EXPECT_EQ((*series(latest["Response"][0], "Leq"))["values"], json({50.2})) << notTrue.dump();
    }
}

}  // namespace
}  // namespace orva
