// The chunk size by client activity, on a clock the test moves.
#include <gtest/gtest.h>

#include "autodownload/download_step_calculator.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

TEST(DownloadStepCalculator, ThreeHundredSecondsOfSmallChunksAfterEachRequest) {
    auto now = std::chrono::system_clock::time_point(1700000000s);
    DownloadStepCalculator steps(65536, [&] { return now; });
    EXPECT_EQ(steps.getStepSize("A"), 131072);  // never used by a client
    steps.updateReadTime("A");
    struct Case {
        std::chrono::milliseconds after;
        std::int64_t a, b;
    } cases[] = {
        {0ms, 32768, 131072},
        {300000ms, 32768, 131072},
        {300001ms, 131072, 131072},
        {-50000ms, 32768, 131072},
    };
    const auto start = now;
    for (const auto& c : cases) {
        now = start + c.after;
        EXPECT_EQ(steps.getStepSize("A"), c.a) << c.after.count();
        EXPECT_EQ(steps.getStepSize("B"), c.b) << c.after.count();
    }
    // A later request starts the 300 s again.
    now = start + 200s;
    steps.updateReadTime("A");
    now = start + 450s;
    EXPECT_EQ(steps.getStepSize("A"), 32768);
    // The clock set back behind the request: small chunks until it passes it by more than 300 s.
    now = start - 1000s;
    EXPECT_EQ(steps.getStepSize("A"), 32768);
}

TEST(DownloadStepCalculator, AFixedStepIsTheSameForEveryMeter) {
    const DownloadStep fixed(65536);
    EXPECT_EQ(fixed.getStepSize(), 65536);
    EXPECT_EQ(fixed.getStepSize("A"), 65536);
    EXPECT_EQ(DownloadStep().getStepSize("A"), 32768);
}

}  // namespace
}  // namespace orva
