/*
 * Checks the small helpers that discovery builds on: turning device node paths into bus and
 * address and back, picking a pair of bulk endpoints, deciding which serials are acceptable, and
 * escaping text for the log. Each is a plain function of its input, so the tests are mostly
 * tables.
 */
#include "discovery/usb_backend.hpp"

#include <gtest/gtest.h>

#include "discovery/connected_devices_text.hpp"

namespace orva {
namespace {

TEST(UsbBackend, DeviceNodesCarryBusAndAddress) {
    struct Case {
        std::string node;
        std::optional<UsbDeviceId> id;
    };
    // The numbers are decimal with leading zeros, so "007" is 7, while a hexadecimal "0x1" is
    // refused.
    const std::vector<Case> cases{
        {"/dev/bus/usb/001/007", UsbDeviceId{1, 7}},
        {"/dev/bus/usb/002/007", UsbDeviceId{2, 7}},
        {"/dev/bus/usb/003/127", UsbDeviceId{3, 127}},
        {"/dev/bus/usb/001/", std::nullopt},
        {"/dev/ttyUSB0", std::nullopt},
        {"7", std::nullopt},
        {"/dev/bus/usb/0x1/007", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UsbDeviceId::fromNode(c.node), c.id) << c.node;
    EXPECT_EQ((UsbDeviceId{1, 7}.node()), "/dev/bus/usb/001/007");
    EXPECT_NE((UsbDeviceId{1, 7}), (UsbDeviceId{2, 7}));
}

TEST(UsbBackend, FirstOutAndFirstInByDirectionBitAlone) {
    // The high bit 0x80 marks an IN endpoint. The first of each kind in list order wins, so out is
    // 0x02 although 0x01 is lower.
    EXPECT_EQ(chooseBulkEndpoints({0x81, 0x02, 0x01, 0x83})->out, 0x02);
    EXPECT_EQ(chooseBulkEndpoints({0x81, 0x02, 0x01, 0x83})->in, 0x81);
    EXPECT_FALSE(chooseBulkEndpoints({0x81}));
    EXPECT_FALSE(chooseBulkEndpoints({0x01}));
    EXPECT_FALSE(chooseBulkEndpoints({}));
}

TEST(DeviceText, SerialsThatMayKeyTheRegistry) {
    struct Case {
        std::string serial;
        bool ok;
    };
    // Separators, path parts, control characters and bytes outside ASCII are refused; 32
    // characters are the longest serial that passes.
    const std::vector<Case> cases{
        {"12345", true},
        {"KX-17_A", true},
        {"", false},
        {"a,b", false},
        {"a;b", false},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {"a..b", false},
        {"a\nb", false},
        {std::string(32, '1'), true},
        {std::string(33, '1'), false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAcceptableSerial(c.serial), c.ok) << logSafe(c.serial);
}

TEST(DeviceText, LogTextIsEscapedAndCapped) {
    EXPECT_EQ(logSafe("ok\r\n\x1b"), "ok\\r\\n\\x1b");
    // The limit counts the text alone; the three dots come on top.
    EXPECT_EQ(logSafe(std::string(500, 'a'), 10), "aaaaaaaaaa...");
    // Doubling the backslash keeps a literal "\x1b" in the text distinct from an escaped control
    // byte.
    EXPECT_EQ(logSafe("a\\b"), "a\\\\b");
}

}  // namespace
}  // namespace orva
