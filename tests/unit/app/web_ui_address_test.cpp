#include <gtest/gtest.h>

#include "app/web_ui_service.hpp"

namespace orva {
namespace {

TEST(WebUiAddress, PortOnlyWhenNotTheSchemesDefault) {
    EXPECT_EQ(webUiAddress(true, "localhost", 443), "https://localhost");
    EXPECT_EQ(webUiAddress(false, "localhost", 80), "http://localhost");
    EXPECT_EQ(webUiAddress(false, "localhost", 3000), "http://localhost:3000");
    EXPECT_EQ(webUiAddress(true, "orvalink.local", 80), "https://orvalink.local:80");
    EXPECT_EQ(webUiAddress(false, "orvalink.local", 443), "http://orvalink.local:443");
}

}  // namespace
}  // namespace orva
