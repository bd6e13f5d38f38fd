#include "actions/meter_params.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using json = nlohmann::ordered_json;

namespace orva {
namespace {

TEST(MeterParams, TruthValues) {
    struct Case {
        json value;
        bool truthy;
    } cases[] = {
        {nullptr, false},
        {false, false},
        {0, false},
        {0.0, false},
        {"", false},
        {json::array(), false},
        {json::object(), false},
        {true, true},
        {1, true},
        {-2, true},
        {0.5, true},
        {"false", true},
        {"no", true},
        {json::array({0}), true},
        {json{{"a", 1}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isTruthy(c.value), c.truthy) << c.value.dump();
}

TEST(MeterParams, ParamsOfIgnoresAbsentAndNonObjectParams) {
    EXPECT_EQ(paramsOf(json{{"Request", "getStatus"}}), json::object());
    EXPECT_EQ(paramsOf(json{{"Request", "getStatus"}, {"Params", "x"}}), json::object());
    EXPECT_EQ(paramsOf(json{{"Request", "getStatus"}, {"Params", {{"a", 1}}}}), json({{"a", 1}}));
    EXPECT_EQ(paramOr(json{{"a", 1}}, "b", 7), json(7));
    EXPECT_EQ(missingParameterText("device"), "The \"device\" parameter is missing");
}

TEST(MeterParams, SerialsMatchAsTextOrAsNumber) {
    struct Case {
        const char* serial;
        json item;
        bool matches;
    } cases[] = {
        {"12345", "12345", true},   {"12345", 12345, true},
        {"000123", "000123", true}, {"000123", "123", false},
        {"000123", 123, true},      {"000000000", "000000000", true},
        {"000000000", 0, true},     {"12345", "012345", false},
        {"12345", 12346, false},    {"A123", 123, false},
        {"12345", -12345, false},   {"12345", 12345.0, false},
        {"12345", nullptr, false},  {"12345", json::array({"12345"}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialMatches(c.serial, c.item), c.matches) << c.serial << " vs " << c.item.dump();
    }
    EXPECT_TRUE(serialListed("7", json::array({"1", 7})));
    EXPECT_FALSE(serialListed("7", "7"));
}

TEST(MeterParams, HistoryPeriodTable) {
    struct Case {
        json params;
        std::int64_t period;
    } cases[] = {
        {json::object(), 300},
        {{{"period", 120}}, 120},
        {{{"period", "120"}}, 120},
        {{{"period", " -7 "}}, -7},
        {{{"period", "+15"}}, 15},
        {{{"period", "+-15"}}, 3600},
        {{{"period", 90.7}}, 90},
        {{{"period", -2.5}}, -2},
        {{{"period", true}}, 1},
        {{{"period", false}}, 0},
        {{{"period", nullptr}}, 3600},
        {{{"period", "abc"}}, 3600},
        {{{"period", "12.5"}}, 3600},
        {{{"period", json::array({1})}}, 3600},
        {{{"period", json{{"a", 1}}}}, 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(historyPeriod(c.params), c.period) << c.params.dump();
}

TEST(MeterParams, ResultNameFilter) {
    ResultNameFilter all(nullptr);
    EXPECT_TRUE(all.wants("LAeq"));
    ResultNameFilter empty(json::array());
    EXPECT_TRUE(empty.wants("LAeq"));
    ResultNameFilter list(json::array({"LAeq", "LCpeak"}));
    EXPECT_TRUE(list.wants("LCpeak"));
    EXPECT_FALSE(list.wants("LAF"));
    ResultNameFilter text("LAF;LAeq");
    EXPECT_TRUE(text.wants("LAF"));
    EXPECT_TRUE(text.wants("LA"));
    EXPECT_FALSE(text.wants("LCpeak"));
    EXPECT_THROW(ResultNameFilter(json(5)), std::invalid_argument);
    EXPECT_THROW(ResultNameFilter(json(true)), std::invalid_argument);
}

TEST(MeterParams, Base64RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
    EXPECT_EQ(base64Encode({'O', 'r', 'v', 'a'}), "T3J2YQ==");
}

TEST(MeterParams, Base64DecodeRules) {
    EXPECT_EQ(base64Decode("T3J2\nYQ=="), (std::vector<std::uint8_t>{'O', 'r', 'v', 'a'}));
    EXPECT_EQ(base64Decode("T3J2*YQ=="), (std::vector<std::uint8_t>{'O', 'r', 'v', 'a'}));
    for (const char* bad : {"T3J2YQ", "T3J2YQ=", "T3J2Y", "T3J2YQ==YQ==", "T3J2===="}) {
        EXPECT_THROW(base64Decode(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(base64Decode("T3J2\xc3\xa9YQ=="), std::invalid_argument);
}

}  // namespace
}  // namespace orva
