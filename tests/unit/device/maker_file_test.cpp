// The maker's file header of both writers, byte for byte, and what is read from a setup file.
#include <gtest/gtest.h>

#include "device/maker_file.hpp"
#include "link/connection_helper.hpp"
#include "link/logging_connection.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"

namespace orva {
namespace {

Bytes headerBytes(MakerFileKind kind) {
    const auto h = makerFileHeader(kind);
    return Bytes(h.begin(), h.end());
}

TEST(MakerFile, BothHeadersByteForByte) {
    // Vector equality compares lengths as well as bytes, so padding each expected value with zeros
    // to 32 checks the header's size and that nothing but zeros follows the bytes written out
    // here.
    Bytes setup{'O', 'r', 'v', 'a', 'P', 'C', 0x1A, 0x00, 0x20, 0x00, 0x31, 0x00};
    setup.resize(32, 0);
    EXPECT_EQ(headerBytes(MakerFileKind::setup), setup);
    Bytes weather{'O', 'r', 'v', 'a', 'P', 'C', 0x1A, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
    weather.resize(32, 0);
    EXPECT_EQ(headerBytes(MakerFileKind::weatherStation), weather);
}

TEST(MakerFile, SetupNameAndDeviceCode) {
    // The name starts at offset 34 and runs to the first zero byte, so NOISE1 fills 34 to 39 and
    // the zero at 40 ends it. The filler 0x41 is non-zero, so no other byte could end the name.
    // The device code is read low byte first: 105 + 2 * 256 = 617.
    Bytes named(100, 0x41);
    const std::string noise = "NOISE1";
    std::copy(noise.begin(), noise.end(), named.begin() + 34);
    named[40] = 0;
    named[64] = 105;
    named[65] = 2;
    Bytes utf8(100, 0);
    const std::string lab = "LAB\xC3\x84";
    std::copy(lab.begin(), lab.end(), utf8.begin() + 34);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string name;
        std::optional<std::uint16_t> code;
        bool truth;
    };
    // The fields fail independently: 100 bytes without a zero give an empty name but still a code,
    // 0x4141. At 34 bytes the name's offset is already past the end, and there is no code. The
    // UTF-8 row has zeros at 64 and 65, so its code is 0 rather than absent. Only an empty file
    // converts to false.
    const Case cases[] = {
        {"name and code", named, "NOISE1", 617, true},
        {"no zero byte after 34", Bytes(100, 0x41), "", 0x4141, true},
        {"20 bytes", Bytes(20, 1), "", std::nullopt, true},
        {"34 bytes", Bytes(34, 1), "", std::nullopt, true},
        {"a UTF-8 name", utf8, "LAB\xC3\x84", 0, true},
        {"empty", Bytes{}, "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const setupFile file(c.bytes);
        EXPECT_EQ(file.size(), c.bytes.size()) << c.what;
        EXPECT_EQ(file.name(), c.name) << c.what;
        EXPECT_EQ(file.deviceCode(), c.code) << c.what;
        EXPECT_EQ(static_cast<bool>(file), c.truth) << c.what;
    }
    // An absent optional is rejected with this exact message, unlike the empty byte vector above,
    // which builds a file that is merely false.
    try {
        setupFile none(std::nullopt);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid bytes provided for setupFile");
    }
    // 0xFF never occurs in valid UTF-8, and the zero after it makes it the whole name. The
    // constructor itself must throw, not a later call to name().
    Bytes broken(100, 0);
    broken[34] = 0xFF;
    EXPECT_THROW(setupFile{broken}, std::invalid_argument);
}

TEST(MakerFile, SetupDownloadPutsTheHeaderBeforeTheMetersSetup) {
    auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::base());
    auto log = std::make_shared<LogEnabler>();
    auto helper = std::make_shared<connectionHelper>(
        std::make_shared<LoggingConnection>(sim::connectionTo(meter), "12345", "657", log), log);
    const auto file = downloadSetup(*helper);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 132u);
    EXPECT_EQ(Bytes(file->begin(), file->begin() + 32), headerBytes(MakerFileKind::setup));
    EXPECT_EQ(Bytes(file->begin() + 32, file->end()), Bytes(100, 0x11));

    // The same helper now talks to a meter that does not answer. The failure must come back as
    // nullopt with a log line, not as an exception.
    meter->setSilent(true);
    sim::LogCapture capture;
    EXPECT_EQ(downloadSetup(*helper), std::nullopt);
    EXPECT_TRUE(capture.contains("Exception in method 'downloadSetup': "));
}

}  // namespace
}  // namespace orva
