/*
 * Runs the weather station driver against a simulated station on a serial port. options() points
 * the port lookup at the simulator and collects published reports in reports_, which waitReports()
 * waits for. The tests follow one connection through its life: the set-up dialogue with its
 * retries, the reports, and the end by unplugging or by disconnected().
 */
#include "discovery/meteo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>

#include "sim/log_capture.hpp"
#include "sim/sim_meteo.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

const std::string kReport = "Q,180,001.20,1013.2,045,+021.2,+009.1,00000.000,000.000,N,0000,0000,";

class MeteoTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("meteo-link-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    MeteoOptions options(const sim::SimMeteoStation& station) {
        MeteoOptions o;
        o.findPort = [path = station.slavePath()] { return std::optional<std::string>(path); };
        o.dataFile = dir_ / "meteo.orv";
        // Short times keep the tests quick in which the station refuses or stays silent ten times.
        o.readTimeout = 150ms;
        o.errorPause = 10ms;
        // Reports arrive while the test body runs on, hence the lock. The callback holds the
        // fixture's address, so a Meteo must not outlive the fixture; as a local of the test body
        // it does not.
        o.publish = [this](const MeteoReport& r) {
            std::lock_guard lock(mutex_);
            reports_.push_back(r);
            cv_.notify_all();
        };
        return o;
    }

    // False after three seconds. The predicate is tested before the first wait, so reports that
    // came in earlier count too.
    bool waitReports(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 3s, [&] { return reports_.size() >= n; });
    }

    std::filesystem::path dir_;
    // Guards reports_, which the publish callback fills while a test reads it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<MeteoReport> reports_;
};

TEST_F(MeteoTest, SetupDialogueThenReportsBecomeWeatherReports) {
    sim::SimMeteoStation station;
    Meteo meteo(options(station));
    ASSERT_TRUE(meteo.valid);
    EXPECT_EQ(meteo.type, "MAXIMET GMX600");
    EXPECT_EQ(meteo.serial, "12345678");
    // The whole dialogue in order: "*" asks for set-up mode, the REPORT command fixes the fields
    // and their order that the parser relies on, and "Q" comes last.
    EXPECT_EQ(station.commands(),
              (std::vector<std::string>{
                  "*", "ECHO OFF", "%%", "%%", "SERIAL",
                  "REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS", "Q"}));

    station.send(sim::SimMeteoStation::frame(kReport));
    station.send("\x02Q,garbage\r\n");  // rejected, never fatal to the reader
    station.send(sim::SimMeteoStation::frame(kReport));
    // Three lines give three reports: the rejected one is published too, with its values empty.
    ASSERT_TRUE(waitReports(3));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(reports_[0].serial, "12345678");
    EXPECT_EQ(reports_[0].type, "MAXIMET GMX600");
    ASSERT_EQ(reports_[0].values.size(), 9u);
    EXPECT_EQ(reports_[0].values[0], (MeteoField{"Wind direction", 180.0, "°"}));
    EXPECT_TRUE(reports_[1].values.empty());
    EXPECT_EQ(reports_[2].values.size(), 9u);
    // The data file lies where it was told, with its headers.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "meteo.orv"), 645u);
}

TEST_F(MeteoTest, SetupModeIsTriedTenTimes) {
    struct Case {
        int refusals;
        bool succeeds;
    };
    // Nine refusals leave the tenth "*" to succeed, while -1 refuses every time. Both cases
    // therefore count ten "*", and only the second one throws.
    for (const Case c : {Case{9, true}, Case{-1, false}}) {
        sim::SimMeteoStation::Script script;
        script.setupRefusals = c.refusals;
        sim::SimMeteoStation station(script);
        if (c.succeeds) {
            Meteo meteo(options(station));
            EXPECT_TRUE(meteo.valid);
            const auto commands = station.commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "*"), 10);
        } else {
            try {
                Meteo meteo(options(station));
                FAIL() << "a station that never enters set-up mode is no station";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Meteo enter setup mode");
            }
            const auto commands = station.commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "*"), 10);
            ASSERT_FALSE(commands.empty());
            // Even a failed set-up ends with "Q".
            EXPECT_EQ(commands.back(), "Q");
        }
    }
}

TEST_F(MeteoTest, SilentStationFailsAndStillGetsQ) {
    sim::SimMeteoStation::Script script;
    script.silent = true;
    sim::SimMeteoStation station(script);
    EXPECT_THROW(Meteo meteo(options(station)), std::runtime_error);
    const auto commands = station.commands();
    // Ten tries for set-up mode and the closing "Q".
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(commands.back(), "Q");
}

TEST_F(MeteoTest, ModelAndSerialAnswersWithoutTheExpectedText) {
    sim::SimMeteoStation::Script script;
    script.model = "OTHER STATION\r\n";
    script.serialAnswer = "SERIAL NONE\r\n";
    sim::SimMeteoStation station(script);
    Meteo meteo(options(station));
    EXPECT_EQ(meteo.type, "unknown");
    EXPECT_EQ(meteo.serial, "000000000");
}

// A missing port is no error: the constructor returns normally and leaves valid false, whereas a
// station that does not answer makes it throw.
TEST_F(MeteoTest, NoPortMeansNoStation) {
    sim::LogCapture log;
    MeteoOptions o;
    o.findPort = [] { return std::optional<std::string>(); };
    Meteo meteo(o);
    EXPECT_FALSE(meteo.valid);
    EXPECT_FALSE(meteo.isConnected);
    EXPECT_TRUE(log.contains("Meteo no port"));
}

TEST_F(MeteoTest, UnpluggedAdapterEndsTheStationOnceAndReportsItGone) {
    sim::LogCapture log;
    sim::SimMeteoStation station;
    auto meteo = std::make_shared<Meteo>(options(station));
    ASSERT_TRUE(meteo->valid);
    // Atomic, because the callback need not run on the thread of this test.
    std::atomic<int> gone{0};
    meteo->setOnGone([&](Meteo&) { ++gone; });
    station.unplug();
    // Waits two seconds at most, 200 times 10 ms, and stops as soon as the callback has run.
    for (int i = 0; i < 200 && gone == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone, 1);
    EXPECT_FALSE(meteo->isConnected);
    // The station has already ended by itself, so this call must not run the callback a second
    // time.
    meteo->disconnected();
    EXPECT_EQ(gone, 1);
    EXPECT_TRUE(log.contains("Meteo disconnected"));
}

TEST_F(MeteoTest, DisconnectedStopsTheReaderAndPublishesNoMore) {
    sim::SimMeteoStation station;
    Meteo meteo(options(station));
    meteo.disconnected();
    meteo.disconnected();
    station.send(sim::SimMeteoStation::frame(kReport));
    // Longer than the read timeout of 150 ms, so a reader still at work would have had time to
    // pick up the line.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(MeteoTest, OnlyItsOwnAdapterEndsTheStation) {
    sim::SimMeteoStation station;
    auto o = options(station);
    // Bus 1, address 9: the node 001/008 shares only the bus and must not match.
    o.adapterOf = [](const std::string&) { return std::optional<UsbDeviceId>(UsbDeviceId{1, 9}); };
    Meteo meteo(o);
    EXPECT_FALSE(meteo.usesAdapter("/dev/bus/usb/001/008"));
    EXPECT_TRUE(meteo.usesAdapter("/dev/bus/usb/001/009"));
}

}  // namespace
}  // namespace orva
