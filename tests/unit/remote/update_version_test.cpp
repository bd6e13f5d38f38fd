/*
 * Checks how version texts become values and how those values are ordered: parseVersion reads a
 * text or throws VersionError, and compare_versions gives the order of two results.
 */
#include "remote/update_version.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(UpdateVersion, ComparesPartByPartWithZerosPadded) {
    struct Case {
        const char* first;
        const char* second;
        // Compared exactly: -1 when the first is lower, 0 when equal, 1 when higher.
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"01.2", "1.2", 0},
        {"1.2.0.1", "1.2", 1},
        {"1.2", "1.2.0.1", -1},
        {"0.9.9", "1.0", -1},
        {"2", "1.99.99", 1},
        {" 1.2.3\n", "1.2.3", 0},
        {"1.2.3\n.abc1234", "1.2.3", 0},  // a commit word after a line break is a word of its own
        {"+1.2", "1.2", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(parseVersion(c.first), parseVersion(c.second)), c.expected)
            << c.first << " vs " << c.second;
    }
}

TEST(UpdateVersion, TextsThatAreNoVersionFail) {
    // "0.1.0.abc1234" fails although "1.2.3\n.abc1234" passes above: only the line break separates
    // the commit word from the version.
    for (const char* text : {"", "   \n", "1..2", "1.a", ".1", "1.", "1.2-beta", "0.1.0.abc1234", "1.+", "x"}) {
        EXPECT_THROW(parseVersion(text), VersionError) << "'" << text << "'";
    }
}

TEST(UpdateVersion, TrimmedTextDropsBlanksAndLineBreaksAround) {
    EXPECT_EQ(trimmedText(" \t1.2.3\r\n"), "1.2.3");
    EXPECT_EQ(trimmedText("\n\n"), "");
    // A blank inside the text stays.
    EXPECT_EQ(trimmedText("1.2 beta"), "1.2 beta");
}

}  // namespace
}  // namespace orva
