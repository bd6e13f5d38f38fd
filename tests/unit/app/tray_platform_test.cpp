/*
 * Checks which tray platform makeTrayPlatform picks for a parsed system name. Windows and macOS
 * get their own; other names, an empty one included, fall back to the keep-alive kind.
 */
#include "app/tray_platform/tray_platform.hpp"

#include <gtest/gtest.h>

#include <typeindex>

#include "app/tray_platform/keep_alive_tray_platform.hpp"
#include "app/tray_platform/mac_tray_platform.hpp"
#include "app/tray_platform/windows_tray_platform.hpp"

namespace orva {
namespace {

TEST(TrayPlatform, WindowsAndMacosGetTheirOwnAndEveryOtherSystemTheKeepAliveOne) {
    const struct {
        const char* system;
        std::type_index platform;
    } cases[] = {
        {"windows", typeid(WindowsTrayPlatform)}, {"darwin", typeid(MacTrayPlatform)},
        {"linux", typeid(KeepAliveTrayPlatform)}, {"freebsd", typeid(KeepAliveTrayPlatform)},
        {"", typeid(KeepAliveTrayPlatform)},
    };
    for (const auto& c : cases) {
        const auto platform = makeTrayPlatform(OperatingSystem::parse(c.system));
        ASSERT_NE(platform, nullptr) << c.system;
        // typeid on the dereferenced pointer gives the concrete class, not the interface, so the
        // null check above has to come first.
        EXPECT_EQ(std::type_index(typeid(*platform)), c.platform) << c.system;
        EXPECT_EQ(platform->os(), OperatingSystem::parse(c.system));
    }
}

}  // namespace
}  // namespace orva
