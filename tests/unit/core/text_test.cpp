/*
 * Checks the text helpers on tables of small inputs: splitting, UTF-8 validation, cutting by
 * characters, and escaping for AppleScript. Bytes outside ASCII are written as hex escapes, so the
 * tests do not depend on the encoding of the source file.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orva {
namespace {

TEST(SplitText, KeepsEveryPieceBetweenSeparators) {
    using Pieces = std::vector<std::string>;
    // Empty pieces count: "a," gives two, and an empty text gives one empty piece rather than
    // none.
    const std::pair<const char*, Pieces> cases[] = {
        {"#7,RT,12", {"#7", "RT", "12"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",", {"", ""}}, {"", {""}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(splitText(text, ','), pieces) << text;
}

TEST(Utf8, OnlyStrictUtf8IsAccepted) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"m/s\xc2\xb2", true},       // two bytes
        {"\xe2\x82\xac", true},      // three bytes
        {"\xf0\x9f\x8e\xa4", true},  // four bytes
        {"\xc2", false},             // cut short at the end
        {"\xe2\x82", false},
        {"\xc2\x41", false},  // not a continuation byte
        {"\x80", false},      // a lone continuation byte
        {"\xc0\xaf", false},  // overlong "/"
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
    };
    // PrintToString escapes the bytes, so a failing row with broken UTF-8 can still be read in the
    // output.
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << ::testing::PrintToString(text);
}

// The limit is in characters, not bytes: one character of two euro signs is three bytes. A limit
// past the end returns the whole text.
TEST(Utf8, APrefixCountsCharactersAndNeverSplitsOne) {
    const struct {
        std::string text;
        std::size_t chars;
        std::string prefix;
    } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 9, "abc"},
        {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},
        {"a\xf0\x9f\x8e\xa4"
         "b",
         2, "a\xf0\x9f\x8e\xa4"},
        {"a\x80"
         "b",
         1, "a\x80"},  // a stray continuation byte stays with its character
        {"abc", 0, ""},
    };
    // The text "a\x80b" cut to one character keeps two bytes, because a continuation byte does not
    // start a new character; invalid input is cut, not refused.
    for (const auto& c : cases)
        EXPECT_EQ(utf8Prefix(c.text, c.chars), c.prefix) << ::testing::PrintToString(c.text) << c.chars;
}

TEST(AppleScript, BackslashesAndDoubleQuotesAreEscaped) {
    // The backslash is doubled as well as the quotes escaped; otherwise one already in the text
    // would join with the character after it.
    EXPECT_EQ(appleScriptEscaped(R"(/a "b" \c)"), R"(/a \"b\" \\c)");
    EXPECT_EQ(appleScriptEscaped("plain 'text'"), "plain 'text'");
}

}  // namespace
}  // namespace orva
