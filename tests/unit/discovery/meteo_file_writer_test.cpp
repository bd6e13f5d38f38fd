/*
 * Pins the byte layout of the weather data file: headers of 645 bytes in all, then one 34-byte
 * record for each write, until the writer closes itself after 41 records. The fixture gives each
 * test an own directory and a fixed time stamp, and the tests read the finished file back raw. Two
 * more tests cover what happens when the path is already taken, by a symlink or by an earlier
 * file.
 */
#include "discovery/meteo_file_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace orva {
namespace {

class MeteoFileWriterTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() / ("meteo-file-" + std::to_string(::getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::vector<std::uint8_t> bytes() const {
        std::ifstream in(dir_ / "meteo.orv", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // tm counts years from 1900 and months from 0, so these fields mean 2026-01-02 03:04:05, the
    // text expected in the header.
    static std::tm when() {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 0;
        t.tm_mday = 2;
        t.tm_hour = 3;
        t.tm_min = 4;
        t.tm_sec = 5;
        return t;
    }

    std::filesystem::path dir_;
};

TEST_F(MeteoFileWriterTest, NewFileHoldsBothHeadersByteForByte) {
    { MeteoFileWriter writer(dir_ / "meteo.orv", when()); }
    const auto data = bytes();
    ASSERT_EQ(data.size(), 645u);
    const std::vector<std::uint8_t> head{'O', 'r', 'v',  'a', 'P', 'C', 0x1A, 0, 0x20, 0, 0, 0, 0, 0, 0, 0,
                                         0,   0,   0x02, 0,   0,   0,   0,    0, 0,    0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 32), head);
    // The length of the JSON text, little endian: 0x0261 is 609, and 32 + 4 + 609 gives the 645
    // bytes of the whole file.
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 32, data.begin() + 36),
              (std::vector<std::uint8_t>{0x61, 0x02, 0, 0}));
    const std::string json(data.begin() + 36, data.end());
    EXPECT_EQ(json.substr(0, 64), "{\"Filename\":\"meteo.orv\",\"FileDateTime\":\"2026-01-02T03:04:05\",\"Un");
    EXPECT_NE(json.find("\"MeasureStart\":\"2026-01-02T03:04:05\""), std::string::npos);
}

TEST(MeteoFileWriterConvert, ScaledRoundedHalfToEvenLittleEndian) {
    struct Case {
        double value;
        double res;
        int width;
        std::vector<std::uint8_t> bytes;
    };
    // Each value is multiplied by res and rounded, ties going to the even number: -5.25 gives
    // -52.5, then -52, stored as 0xFFCC; 21.25 gives 212.5, then 212. 40000 is beyond a signed
    // 16-bit number and keeps its plain bit pattern 0x9C40.
    const std::vector<Case> cases{
        {-5.25, 10, 2, {0xCC, 0xFF}}, {21.25, 10, 2, {0xD4, 0x00}},       {1013.2, 1, 2, {0xF5, 0x03}},
        {1.0, 10, 2, {0x0A, 0x00}},   {12.5, 100, 4, {0xE2, 0x04, 0, 0}}, {40000, 1, 2, {0x40, 0x9C}},
    };
    for (const auto& c : cases) EXPECT_EQ(MeteoFileWriter::convertFloat(c.value, c.res, c.width), c.bytes) << c.value;
}

TEST_F(MeteoFileWriterTest, RecordsAreCountedAndTheFileClosesAfterTheLimit) {
    MeteoFileWriter writer(dir_ / "meteo.orv", when());
    meteoData d;
    d.temp = 21.2;
    d.pressure = 1013.2;
    d.rainFlag = true;
    d.dewPoint = 9.1;
    // Record 41 is still written, as 645 + 41 * 34 = 2039 shows, and closes the file; the next
    // write throws.
    for (int i = 0; i < 41; ++i) writer.write(d);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_THROW(writer.write(d), std::runtime_error);
    const auto data = bytes();
    ASSERT_EQ(data.size(), 2039u);
    // Each record opens with a four-byte little-endian counter starting at 0; the second record
    // begins at 645 + 34 = 679.
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 645, data.begin() + 649),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 679, data.begin() + 683),
              (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // temperature 212, pressure 1013, rain flag 10, dew point 91
    EXPECT_EQ(data[645 + 4], 0xD4);
    EXPECT_EQ(data[645 + 6], 0xF5);
    EXPECT_EQ(data[645 + 20], 0x0A);
    EXPECT_EQ(data[645 + 32], 91);
}

TEST_F(MeteoFileWriterTest, APlantedSymlinkIsNotFollowed) {
    // The temporary stream closes at the end of the statement, so "keep" is on disk before the
    // writer tries the link.
    std::ofstream(dir_ / "victim") << "keep";
    std::filesystem::create_symlink(dir_ / "victim", dir_ / "meteo.orv");
    EXPECT_THROW(MeteoFileWriter(dir_ / "meteo.orv", when()), std::system_error);
    std::ifstream in(dir_ / "victim");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(MeteoFileWriterTest, AnExistingFileStartsAfresh) {
    {
        MeteoFileWriter writer(dir_ / "meteo.orv", when());
        writer.write(meteoData{});
    }
    { MeteoFileWriter writer(dir_ / "meteo.orv", when()); }
    // A record left over from the first writer would make this 645 + 34 = 679.
    EXPECT_EQ(bytes().size(), 645u);
}

}  // namespace
}  // namespace orva
