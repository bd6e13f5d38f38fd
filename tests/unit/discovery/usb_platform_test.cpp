/*
 * Checks that the platform factory picks its class by the parsed system name, with the default for
 * an unknown or empty one.
 */
#include "discovery/usb_platform/usb_platform.hpp"

#include <gtest/gtest.h>

#include <typeindex>

#include "discovery/usb_platform/default_usb_platform.hpp"
#include "discovery/usb_platform/linux_usb_platform.hpp"
#include "discovery/usb_platform/mac_usb_platform.hpp"
#include "discovery/usb_platform/windows_usb_platform.hpp"

namespace orva {
namespace {

TEST(UsbPlatform, EachSystemGetsItsOwnAndEveryOtherTheDefault) {
    const struct {
        const char* system;
        // std::type_info cannot be copied into a table; std::type_index wraps it and can be
        // compared.
        std::type_index platform;
    } cases[] = {
        {"linux", typeid(LinuxUsbPlatform)}, {"windows", typeid(WindowsUsbPlatform)},
        {"darwin", typeid(MacUsbPlatform)},  {"freebsd", typeid(DefaultUsbPlatform)},
        {"", typeid(DefaultUsbPlatform)},
    };
    for (const auto& c : cases) {
        const auto platform = makeUsbPlatform(OperatingSystem::parse(c.system), nullptr, 0, {});
        // Must come first: the typeid below dereferences the pointer to get at the dynamic type.
        ASSERT_NE(platform, nullptr) << c.system;
        EXPECT_EQ(std::type_index(typeid(*platform)), c.platform) << c.system;
    }
}

}  // namespace
}  // namespace orva
