#include "api/channel_rights.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/config.hpp"

namespace orva {
namespace {

Json channelOf(std::size_t padBytes) {
    return Json{{"Requests",
                 Json::array({Json{{"Request", "getVersion"}, {"Params", {{"pad", std::string(padBytes, 'p')}}}}})}};
}

// A stored file is judged in one pass, channel by channel; it must give each channel the verdict
// the bounds give it among the channels taken before it, the way a client's channel is judged.
TEST(StoredChannelTally, JudgesAFileAsTheBoundsJudgeEachChannelAfterThoseBefore) {
    ChannelLimits limits;
    limits.maxChannels = 40;
    limits.maxChannelBytes = 3000;
    limits.maxFileBytes = 20000;
    ChannelLimits countless = limits;
    countless.maxChannels = std::numeric_limits<std::size_t>::max();
    countless.maxRequestsPerChannel = std::numeric_limits<std::size_t>::max();
    // Sizes around both byte bounds, and small ones that fit in what is left.
    const std::size_t pads[] = {10, 2900, 2950, 2700, 100, 2700, 2700, 2700, 2700, 2700, 2700, 50, 2700,
                                5,  0,    1000, 300,  200, 2,    70,   30,   10,   10,   10,   10, 10};
    StoredChannelTally tally(limits, "topic");
    Json taken = Json::object();
    int skippedForTheFile = 0;
    int skippedForOne = 0;
    for (std::size_t i = 0; i < std::size(pads); ++i) {
        const std::string name = "c/" + std::string(i % 7 + 1, 'n') + std::to_string(i);
        const Json cfg = channelOf(pads[i]);
        const std::string expected = channelLimitProblem(taken, name, cfg, countless, "topic");
        const auto judged = tally.judge(name, cfg);
        ASSERT_EQ(judged.problem, expected) << name;
        if (!expected.empty()) {
            skippedForTheFile += expected.rfind("The topics", 0) == 0;
            skippedForOne += expected.rfind("A topic", 0) == 0;
            continue;
        }
        tally.take(judged);
        taken[name] = cfg;
        EXPECT_EQ(judged.fileBytes, settingsFileText(taken).size()) << name;
    }
    EXPECT_GT(skippedForTheFile, 0);
    EXPECT_GT(skippedForOne, 0);
    EXPECT_EQ(tally.taken(), taken.size());
}

TEST(StoredChannelTally, TakesNoMoreThanTheCount) {
    ChannelLimits limits;
    limits.maxChannels = 3;
    StoredChannelTally tally(limits, "topic");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(tally.full());
        const auto judged = tally.judge("t" + std::to_string(i), channelOf(1));
        ASSERT_EQ(judged.problem, "");
        tally.take(judged);
    }
    EXPECT_TRUE(tally.full());
    EXPECT_EQ(tally.judge("t3", channelOf(1)).problem, "There are 3 topics already, the most there may be");
}

}  // namespace
}  // namespace orva
