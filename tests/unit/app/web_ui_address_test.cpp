/*
 * Checks two pure steps of the web UI's start: how its address is written and which port it takes.
 * The port search asks a function passed in whether a port is free, so no socket is opened.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/web_ui_service.hpp"

namespace orva {
namespace {

// The default belongs to the scheme, 443 for https and 80 for http, so https on port 80 still
// names its port.
TEST(WebUiAddress, PortOnlyWhenNotTheSchemesDefault) {
    EXPECT_EQ(webUiAddress(true, "localhost", 443), "https://localhost");
    EXPECT_EQ(webUiAddress(false, "localhost", 80), "http://localhost");
    EXPECT_EQ(webUiAddress(false, "localhost", 3000), "http://localhost:3000");
    EXPECT_EQ(webUiAddress(true, "orvalink.local", 80), "https://orvalink.local:80");
    EXPECT_EQ(webUiAddress(false, "orvalink.local", 443), "http://orvalink.local:443");
}

TEST(WebUiPort, PassesOverTheApiPortChosenBeforeIt) {
    struct Case {
        bool tls;
        int apiPort;
        std::set<int> busy;  // held by other programs
        int expected;
    };
    // With 80 busy the search goes on from 3000. If the API has 3000, the result is 3001; if 3001
    // is busy as well, it is 3002.
    const Case cases[] = {
        {false, 8000, {}, 80},           {false, 3000, {80}, 3001}, {false, 3001, {80}, 3000},
        {false, 3000, {80, 3001}, 3002}, {true, 3000, {443}, 3001}, {true, 80, {}, 443},
    };
    for (const auto& c : cases) {
        std::ostringstream notices;
        const int port = webUiPort(c.tls, c.apiPort, notices, [&](int p) { return !c.busy.contains(p); });
        EXPECT_EQ(port, c.expected) << c.apiPort;
        if (port != (c.tls ? 443 : 80)) {
            EXPECT_EQ(notices.str(), "Warning. " + std::to_string(c.tls ? 443 : 80) + " is unavailable using " +
                                         std::to_string(c.expected) + " instead.\n");
        }
    }
}

}  // namespace
}  // namespace orva
