#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orva {
namespace {

TEST(SplitText, KeepsEveryPieceBetweenSeparators) {
    using Pieces = std::vector<std::string>;
    const std::pair<const char*, Pieces> cases[] = {
        {"#7,RT,12", {"#7", "RT", "12"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"", {""}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(splitText(text, ','), pieces) << text;
}

TEST(Utf8, OnlyStrictUtf8IsAccepted) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"m/s\xc2\xb2", true},                 // two bytes
        {"\xe2\x82\xac", true},                // three bytes
        {"\xf0\x9f\x8e\xa4", true},            // four bytes
        {"\xc2", false},                        // cut short at the end
        {"\xe2\x82", false},
        {"\xc2\x41", false},                    // not a continuation byte
        {"\x80", false},                        // a lone continuation byte
        {"\xc0\xaf", false},                    // overlong "/"
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},                // a surrogate
        {"\xf4\x90\x80\x80", false},            // past U+10FFFF
        {"\xff", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace orva
