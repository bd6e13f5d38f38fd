#include "core/json.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(OutsideJson, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        int depth;
    } cases[] = {
        {"1", 0},
        {"{}", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"({"a": "[[[[{{{{"})", 1},
        {R"(["\"[[[", "\\", [2]])", 2},
        {R"([[]] [[[]]])", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.text;
}

TEST(OutsideJson, TooDeepIsRefusedBeforeParsingAndBadTextStaysAParseError) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_THROW(parseOutsideJson(deep), JsonTooDeep);
    const std::string limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_NO_THROW(parseOutsideJson(limit));
    EXPECT_THROW(parseOutsideJson(std::string(kMaxJsonDepth + 1, '{')), JsonTooDeep);
    EXPECT_THROW(parseOutsideJson("{\"a\":"), Json::parse_error);
    EXPECT_EQ(parseOutsideJson(R"({"b": 1, "a": 2})").begin().key(), "b");
}

}  // namespace
}  // namespace orva
