/*
 * Lays out a small sysfs tree in the temporary directory and checks that a serial port's name
 * leads through it to the bus and device number of its USB adapter. A second test checks where the
 * default options place the data file.
 */
#include "discovery/meteo_defaults.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace orva {
namespace {

TEST(MeteoDefaults, SerialPortIsTracedToItsUsbDevice) {
    const auto sys = std::filesystem::temp_directory_path() / ("meteo-sys-" + std::to_string(::getpid()));
    std::filesystem::remove_all(sys);
    const auto device = sys / "devices" / "pci0000:00" / "usb3" / "3-2";
    const auto tty = device / "3-2:1.0" / "ttyUSB0";
    std::filesystem::create_directories(tty);
    std::ofstream(device / "busnum") << "3\n";
    std::ofstream(device / "devnum") << "14\n";
    std::filesystem::create_directories(sys / "class" / "tty" / "ttyUSB0");
    // The link ends at 3-2:1.0/ttyUSB0, while busnum and devnum lie two levels higher in 3-2, so
    // the lookup has to climb.
    std::filesystem::create_directory_symlink(tty, sys / "class" / "tty" / "ttyUSB0" / "device");
    // This port has a device entry but no busnum or devnum, so it yields nullopt.
    std::filesystem::create_directories(sys / "class" / "tty" / "ttyS0" / "device");

    EXPECT_EQ(usbDeviceOfSerialPort("/dev/ttyUSB0", sys), (UsbDeviceId{3, 14}));
    EXPECT_EQ(usbDeviceOfSerialPort("/dev/ttyS0", sys), std::nullopt);
    EXPECT_EQ(usbDeviceOfSerialPort("/dev/ttyUSB9", sys), std::nullopt);
    // A name of ".." would step out of class/tty, and must give no device.
    EXPECT_EQ(usbDeviceOfSerialPort("..", sys), std::nullopt);
    std::filesystem::remove_all(sys);
}

TEST(MeteoDefaults, DataFileIsAnAbsolutePathInTheDataDirectory) {
    const auto options = defaultMeteoOptions("relative-dir", {});
    EXPECT_TRUE(options.dataFile.is_absolute());
    EXPECT_EQ(options.dataFile.filename(), "meteo.orv");
    EXPECT_EQ(options.dataFile.parent_path().filename(), "relative-dir");
}

}  // namespace
}  // namespace orva
