#include "serving/repeated_failure.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orva {
namespace {

using namespace std::chrono_literals;

// Ten failures a second for two and a half minutes, then it works again, then a new spell: the
// first of each spell is written in full, the rest as a count a minute, and the count left when
// it ends.
TEST(RepeatedFailure, FirstInFullThenACountAMinuteAndWhatIsLeftAtTheEnd) {
    auto now = std::chrono::steady_clock::time_point(1h);
    RepeatedFailure failures(1min, [&] { return now; });
    EXPECT_EQ(failures.worked(), std::nullopt) << "nothing failed yet";
    std::vector<std::pair<int, std::size_t>> lines;  // (tenth of a second, what to write)
    const auto spell = [&](int from, int tenths) {
        for (int t = from; t < from + tenths; ++t) {
            now = std::chrono::steady_clock::time_point(1h) + t * 100ms;
            if (const auto line = failures.failed()) lines.emplace_back(t, *line);
        }
    };
    spell(0, 1500);
    EXPECT_EQ(failures.worked(), 299u);
    EXPECT_EQ(failures.worked(), std::nullopt) << "once per spell";
    spell(2000, 3);
    EXPECT_EQ(failures.worked(), 2u);
    const std::vector<std::pair<int, std::size_t>> expected{{0, 0}, {600, 600}, {1200, 600}, {2000, 0}};
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace orva
