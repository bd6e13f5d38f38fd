/*
 * Checks how the spectrum action turns the latest stored measurement of registered meters into
 * reply entries: units, order, skipped devices and failures. The fixture holds the registry, a
 * fake store and a recorder of read times. request() builds a fresh action over that shared state,
 * so a test shapes the outcome by changing the registry or the store before it calls. bandValues()
 * reduces a reply entry to plain numbers and units for comparison.
 */
#include "actions/get_spectrum_action.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "unit/actions/meter_test_support.hpp"

namespace orva {
namespace {

using namespace orva::test;

// A store whose lookup of one serial fails, as a damaged record would.
class FailingStore : public FakeStore {
public:
    // Throws for the one chosen serial and hands other lookups to the fake store, so a test can
    // break one meter while its neighbours still have data.
    std::shared_ptr<const Measurement> latest(const std::string& serial) const override {
        if (serial == failing) throw std::runtime_error("record unreadable");
        return FakeStore::latest(serial);
    }
    std::string failing;
};

class GetSpectrumTest : public ::testing::Test {
protected:
    GetSpectrumTest() {
        // Order matters: the tests index the reply by it, 1001 before 000123. The entry flagged
        // false is the weather station, which gets no reply entry.
        registry = {{"1001", nullptr, true}, {"000123", nullptr, true}, {"000000000", nullptr, false}};
        store->setLatest("1001", soundPoll("1001"));
        store->setLatest("000123", vibrationPoll("000123", "617"));
    }
    json request(json params) {
        getSpectrumAction action([this] { return registry; }, store, readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }
    // Every band value of an entry, flattened, with the set of units seen.
    static std::vector<double> bandValues(const json& entry, std::set<std::string>& units) {
        std::vector<double> values;
        for (const auto& band : entry["results"]) {
            units.insert(band["unit"].get<std::string>());
            // A band holds either an array of values or a single number; both flatten into one
            // list in band order.
            if (band["value"].is_array()) {
                for (const auto& v : band["value"]) values.push_back(v.get<double>());
            } else {
                values.push_back(band["value"].get<double>());
            }
        }
        return values;
    }

    std::vector<RegisteredDevice> registry;
    std::shared_ptr<FailingStore> store = std::make_shared<FailingStore>();
    ReadTimes readTimes;
};

TEST_F(GetSpectrumTest, ConversionTableAndWeatherStationSkipped) {
    // Decibels become m/s² as 10^((dB - 120) / 20): 120 gives 1, 100 gives 0.1 and 140 gives 10.
    // The string "no" still yields decibels, and the sound meter 1001 stays in dB whatever the
    // flag.
    struct Case {
        const char* serial;
        json vibrationsDB;
        const char* unit;
        std::vector<double> values;
    } cases[] = {
        {"000123", false, "m/s\u00b2", {1, 0.1, 10}}, {"000123", true, "dB", {120, 100, 140}},
        {"000123", "no", "dB", {120, 100, 140}},      {"1001", false, "dB", {120, 100, 140}},
        {"1001", true, "dB", {120, 100, 140}},
    };
    for (const auto& c : cases) {
        json reply = request({{"devices", {c.serial}}, {"vibrationsDB", c.vibrationsDB}});
        ASSERT_EQ(reply["Response"].size(), 1u);
        std::set<std::string> units;
        EXPECT_EQ(bandValues(reply["Response"][0], units), c.values) << c.serial;
        EXPECT_EQ(units, std::set<std::string>{c.unit}) << c.serial;
    }
    // The stored spectrum stays in decibels for the next reader.
    json again = request({{"devices", {"000123"}}, {"vibrationsDB", true}});
    std::set<std::string> units;
    EXPECT_EQ(bandValues(again["Response"][0], units), (std::vector<double>{120, 100, 140}));

    json all = request(json::object());
    ASSERT_EQ(all["Status"], "ok");
    ASSERT_EQ(all["Response"].size(), 2u);
    EXPECT_EQ(all["Response"][0]["resultType"], "1/3 Octave");
    EXPECT_EQ(all["Response"][1]["resultLabel"], "RMS");
    // The weather station's read time is still recorded.
    EXPECT_EQ(readTimes.serials.back(), "000000000");
}

TEST_F(GetSpectrumTest, AFailingMeterGetsAFailedEntry) {
    store->failing = "1001";
    // 3003 has nothing stored, so its entry carries a different error from the exception text of
    // 1001, and the overall status stays ok.
    registry.push_back({"3003", nullptr, true});
    json reply = request(json::object());
    ASSERT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 3u);
    EXPECT_EQ(reply["Response"][0], json({{"serial", "1001"}, {"status", "failed"}, {"error", "record unreadable"}}));
    EXPECT_EQ(reply["Response"][1]["serial"], "000123");
    EXPECT_EQ(reply["Response"][2]["error"], "No measurement available");
}

TEST_F(GetSpectrumTest, NewMeterWithoutPollAnswersNoBands) {
    // A measurement that exists but holds no answers gives an empty array, not the failed entry of
    // a meter without any measurement.
    store->setLatest("000123", std::make_shared<Measurement>());
    json reply = request({{"devices", {"000123"}}});
    ASSERT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Response"][0]["results"], json::array());
}

}  // namespace
}  // namespace orva
