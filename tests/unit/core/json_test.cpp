/*
 * Checks the reader for JSON from outside and the writer that builds JSON text directly. The
 * reader tests cover its limits on nesting and on memory for the parsed tree, and compare accepted
 * texts with what the library itself parses. The writer tests compare its text with the library's
 * dump of the same value, so the two ways of writing cannot drift apart. A finished text can also
 * travel inside a JSON value and is then put into the outer text as it stands.
 */
#include "core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace orva {
namespace {

// The result is the deepest point reached, not the number of brackets: the last row holds two
// values of depth 2 and 3 and gives 3. In the fifth row the escaped quote keeps the string open,
// so its three brackets do not count, while the escaped backslash does not keep the next string
// open.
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
    // This text is also malformed, so getting JsonTooDeep rather than a parse error shows that the
    // depth is checked first. The limit itself is still accepted, as the line above shows.
    EXPECT_THROW(parseOutsideJson(std::string(kMaxJsonDepth + 1, '{')), JsonTooDeep);
    EXPECT_THROW(parseOutsideJson("{\"a\":"), Json::parse_error);
    // Members keep the order of the text; sorted keys would put "a" first.
    EXPECT_EQ(parseOutsideJson(R"({"b": 1, "a": 2})").begin().key(), "b");
}

// Members are appended where they come; the tree is the one the library's own reader makes, keys
// given twice included (the first place, the last value), however many members an object has.
TEST(OutsideJson, ObjectsComeOutAsTheLibraryReadsThem) {
    std::string many = "{";
    // The keys repeat after 25, so k0 to k14 come twice: k0 keeps its first place but ends with
    // the value 25. The inner "x" changes from a number to a list as well.
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
    many += "\"end\": {\"x\": 1, \"x\": [2], \"y\": 3}}";
    const std::string texts[] = {
        R"({"b": 1, "a": 2, "c": {"z": [1, {"y": null}], "a": true}})",
        R"({"a": 1, "b": 2, "a": 3})",
        R"([{"a": 1, "a": 2}, {"": 0, "": 1}, {}])",
        many,
    };
    for (const auto& text : texts) {
        // A budget is passed so that the budgeted reading is compared too; 1 MiB is ample for
        // these texts. Comparing the dumps makes the order of members count.
        const Json parsed = parseOutsideJson(text, kMaxJsonDepth, 1u << 20);
        EXPECT_EQ(parsed.dump(), Json::parse(text).dump()) << text;
    }
}

TEST(OutsideJson, TopLevelScalarsAreFoundWithoutParsingTheRest) {
    struct Case {
        std::string text;
        Json found;
    } cases[] = {
        {R"({"Request": "getVersion", "Params": {}})", "getVersion"},
        {R"({"x": [0, {"Request": "inner"}], "Request": 5})", 5},
        {R"({"Params": {"Request": "inner"}})", nullptr},
        {R"({"Request": {"a": 1}})", nullptr},
        {R"(["Request", "x"])", nullptr},
        {R"({"Request": "cut", "x": [0, 0)", "cut"},
        {"not json", nullptr},
    };
    // A key found at a deeper level does not count, and a list or object as its value gives null.
    // The text after the value is not needed: the row cut off inside "x" still yields "cut".
    for (const auto& c : cases) EXPECT_EQ(topLevelScalar(c.text, "Request"), c.found) << c.text;
}

// A list of `unit` repeated to about `bytes` of text.
std::string listOf(const std::string& unit, std::size_t bytes) {
    // The loop leaves room for the closing unit and bracket, so the text never exceeds the given
    // size if one unit fits. For "0" and 8 bytes it stops at "[0,0," and returns "[0,0,0]", 7
    // bytes.
    std::string text = "[";
    while (text.size() + 2 * unit.size() + 2 <= bytes) text += unit + ",";
    return text + unit + "]";
}

// The tree budget judges shape, not length: texts of one size, some many times their size once
// parsed (refused before they are), some not.
TEST(OutsideJson, ATreeBudgetStopsDenseTextAndTakesTheUsualShapes) {
    constexpr std::size_t kText = 64 * 1024;
    // 64 KiB of zeros holds 32767 values, so this budget of 256 KiB leaves about 8 bytes for each,
    // too little for a parsed value. Paths are long enough for their text to outweigh that cost.
    constexpr std::size_t kBudget = 4 * kText;
    struct Case {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"zeros", listOf("0", kText), false},
        {"empty lists", listOf("[]", kText), false},
        {"empty objects", listOf("{}", kText), false},
        {"one-letter texts", listOf("\"a\"", kText), false},
        {"file paths", listOf("\"/Data/Project 1/2024-01-02/REC0001.WAV\"", kText), true},
        {"one long text", "\"" + std::string(kText - 2, 'A') + "\"", true},
        {"a small request", R"({"Request": "getStatus", "Params": {"devices": ["123"]}})", true},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.text.size(), kText) << c.what;
        if (c.taken) {
            EXPECT_EQ(parseOutsideJson(c.text, kMaxJsonDepth, kBudget), Json::parse(c.text)) << c.what;
        } else {
            EXPECT_THROW(parseOutsideJson(c.text, kMaxJsonDepth, kBudget), JsonTooLarge) << c.what;
            EXPECT_NO_THROW(parseOutsideJson(c.text)) << c.what << ": no budget, no bound";
        }
    }
    // A budget must not hide the other errors: too much nesting and broken text still report their
    // own kinds.
    EXPECT_THROW(parseOutsideJson(std::string(kMaxJsonDepth + 1, '['), kMaxJsonDepth, kBudget), JsonTooDeep);
    EXPECT_THROW(parseOutsideJson("[0,", kMaxJsonDepth, kBudget), Json::parse_error);
}

// What a JSON value of the same data is written as in the client form.
std::string clientForm(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

TEST(JsonWriter, ScalarsAreWrittenAsTheirJsonValuesWouldBe) {
    const std::string texts[] = {"",
                                 "plain 1.0k",
                                 "quote\"",
                                 "back\\slash",
                                 "ctl\x01\n\t\x7f",
                                 "\xc3\xbcmlaut \xe2\x98\x83 \xf0\x9f\x8e\xb5",
                                 "bad \xff\xc3",
                                 "/"};
    for (const auto& text : texts) {
        JsonWriter w;
        w.string(text);
        EXPECT_EQ(w.str(), clientForm(Json(text))) << text;
    }
    const double numbers[] = {0.0,
                              -0.0,
                              54.2,
                              45.37,
                              1e-5,
                              1e16,
                              123456789.123,
                              1.0 / 3,
                              5e-324,
                              -327.68,
                              std::numeric_limits<double>::max()};
    for (const double x : numbers) {
        JsonWriter w;
        w.number(x);
        EXPECT_EQ(w.str(), clientForm(Json(x))) << x;
    }
    // JSON has no form for NaN or infinity, so the expected text is spelled out as null.
    for (const double x : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        JsonWriter w;
        w.number(x);
        EXPECT_EQ(w.str(), "null");
    }
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()}) {
        JsonWriter w;
        w.integer(n);
        EXPECT_EQ(w.str(), clientForm(Json(n)));
    }
}

TEST(JsonWriter, StructureAndRenderedValuesInsideJson) {
    JsonWriter w;
    w.beginObject().key("a").beginArray().integer(1).number(2.5).null().boolean(false).endArray();
    w.key("b").beginObject().endObject().key("c").value(Json{{"x", Json::array({1, "\u00e4"})}, {"y", true}});
    w.endObject();
    const std::string written = R"({"a": [1, 2.5, null, false], "b": {}, "c": {"x": [1, "\u00e4"], "y": true}})";
    EXPECT_EQ(w.str(), written);

    // A rendered value stands for its text; a binary value of another kind stays what it is.
    const Json rendered = w.release();
    // Releasing the text empties the writer.
    EXPECT_EQ(w.size(), 0u);
    ASSERT_NE(renderedText(rendered), nullptr);
    EXPECT_EQ(renderedText(Json::binary({1, 2})), nullptr);
    EXPECT_EQ(renderedText(Json("text")), nullptr);
    JsonWriter outer;
    // The rendered value is given once directly and once inside an array, since it must be spliced
    // in as text at any depth and not written as binary data.
    outer.beginArray().value(rendered).value(Json::binary({1, 2})).value(Json::array({rendered})).endArray();
    EXPECT_EQ(outer.str(), "[" + written + ", " + clientForm(Json::binary({1, 2})) + ", [" + written + "]]");
}

}  // namespace
}  // namespace orva
