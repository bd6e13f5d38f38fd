#include "app/server_places.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

// The servers' places fit within the process's open-file limit with everything else the service
// opens: the full places where they fit, each shrunk alike where not, and a few in any case. Before,
// the places outnumbered a limit of 200 and every accept failed once clients filled them.
TEST(ServerPlaces, TheirDescriptorsFitWithinTheOpenFileLimit) {
    const ServerPlaces full;
    const std::size_t open = 26;  // what the service holds when its first server starts
    const std::size_t needed = descriptorsNeeded(full, open);
    const struct Case {
        const char* what;
        std::size_t limit;
        bool reduced;
        bool fits;
    } cases[] = {
        {"a limit far above", 65536, false, true}, {"just the descriptors needed", needed, false, true},
        {"one fewer", needed - 1, true, true},     {"the common soft limit of 1024", 1024, true, true},
        {"a limit of 200", 200, true, true},       {"below what the service needs beside its servers", 64, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = planServerPlaces(c.limit, open);
        EXPECT_EQ(plan.needed, needed);
        EXPECT_EQ(plan.reduced, c.reduced);
        const auto& p = plan.places;
        if (!c.reduced) {
            EXPECT_EQ(p.api, full.api);
            EXPECT_EQ(p.webUi, full.webUi);
            EXPECT_EQ(p.websocketPending, full.websocketPending);
        }
        if (c.fits) EXPECT_LE(descriptorsNeeded(p, open), c.limit);
        EXPECT_LE(p.api, full.api);
        EXPECT_GE(p.api, 16u);
        EXPECT_GE(p.webUi, 8u);
        EXPECT_GE(p.websocketPending, 8u);
    }
    // Shrunk alike: the API keeps as many places as the web UI, as in full.
    const auto small = planServerPlaces(200, open).places;
    EXPECT_EQ(small.api, small.webUi);
}

}  // namespace
}  // namespace orva
