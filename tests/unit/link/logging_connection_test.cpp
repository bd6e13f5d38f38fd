// The traffic log lines of one meter and its switch.
#include <gtest/gtest.h>

#include <optional>

#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"
#include "link/fake_connection.hpp"
#include "link/logging_connection.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"

namespace orva {
namespace {

TEST(LoggingConnection, WritesOneLinePerOperation) {
    auto meter = std::make_shared<sim::SimMeter>();
    auto usb = sim::connectionTo(meter);
    auto sw = std::make_shared<LogEnabler>();
    LoggingConnection conn(usb, "12345", "617", sw);
    EXPECT_EQ(conn.defaultTimeout(), 4000);
    EXPECT_EQ(conn.bufferSize(), 64);

    sim::LogCapture log;
    conn.begin_transaction();
    conn.write(std::string("#1,S?;"));
    conn.read();
    conn.end_transaction();
    conn.read_single("#1,N?;");
    const auto lines = log.messages();
    // Opening and closing the transaction leave no line. A write shows its text, a read shows
    // bytes, and read_single puts command and reply on one line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "12345 617 write: '#1,S?;'");
    EXPECT_EQ(lines[1], "12345 617 read: b'#1,S0;'");
    EXPECT_EQ(lines[2], "12345 617 read_single: #1,N?; -> bytearray(b'#1,N12345;')");
}

TEST(LoggingConnection, LongDataShowsAsCountsAndTheSwitchSilencesTraffic) {
    struct Case {
        std::size_t size;
        bool single;
        std::string expected;
    };
    // The two limits differ by one: a read of 500 bytes is still shown and 501 becomes a count,
    // while read_single already gives a count at 500.
    const Case cases[] = {
        {500, false, "u t read: b'"},
        {501, false, "u t read: 501bytes"},
        {499, true, "u t read_single: #2; -> bytearray(b'"},
        {500, true, "u t read_single: #2; -> 500"},
    };
    for (const auto& c : cases) {
        // FakeConnection reads in 64-byte slices; a big read comes from read_single or a wrapper of it.
        struct Whole : FakeConnection {
            using FakeConnection::FakeConnection;
            Bytes read(int) override { return returnValues.at(0); }
        };
        auto whole = std::make_shared<Whole>(Bytes(c.size, 'x'));
        LoggingConnection conn(whole, "u", "t");
        sim::LogCapture log;
        if (c.single) {
            conn.read_single("#2;");
        } else {
            conn.read();
        }
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u) << c.size;
        // A match at position 0 is a test of the prefix, so the cases need not spell out the
        // hundreds of bytes that follow it.
        EXPECT_EQ(lines[0].rfind(c.expected, 0), 0u) << lines[0];
    }

    auto meter = std::make_shared<sim::SimMeter>();
    auto sw = std::make_shared<LogEnabler>();
    LoggingConnection conn(sim::connectionTo(meter), "1", "2", sw);
    // The switch covers successful traffic. Clearing the queue and failed operations are logged
    // all the same, so the first read_single below leaves no line and the other three steps leave
    // one each.
    sw->disable();
    sim::LogCapture log;
    conn.read_single("#1,N?;");
    conn.clear_queue();
    meter->unplug();
    conn.begin_transaction();
    EXPECT_THROW(conn.read(), Disconnected);
    conn.end_transaction();
    EXPECT_THROW(conn.read_single("#1,N?;"), Disconnected);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "clearing queue");
    EXPECT_EQ(lines[1], "1 2 read: ");
    EXPECT_EQ(lines[2], "1 2 read_single: #1,N?; -> ");
}

// Commands over 64 KiB are shown cut with a marker, whatever road they take (a raw command goes
// through read_single); a setup upload is shown whole. Before, a 1 MiB raw command made a 1 MiB line.
TEST(LoggingConnection, LongCommandsAreCutExceptASetupUpload) {
    constexpr std::size_t kMax = LoggingConnection::kMaxLoggedCommandBytes;
    struct Case {
        const char* what;
        std::size_t size;
        bool single;
        bool whole;  // under WholeCommandLogging
        bool cut;
    };
    // The limit itself still fits, and one byte more brings the cut and the marker. The marker
    // gives the full length of the command, not the number of bytes left out.
    const Case cases[] = {
        {"a write at the limit", kMax, false, false, false},
        {"a write one byte over", kMax + 1, false, false, true},
        {"a 1 MiB raw command", 1 << 20, true, false, true},
        {"a 1 MiB write kept whole", 1 << 20, false, true, false},
    };
    for (const auto& c : cases) {
        auto sw = std::make_shared<LogEnabler>();
        LoggingConnection conn(std::make_shared<FakeConnection>(toBytes("#1,N1;")), "u", "t", sw);
        const std::string command(c.size, 'A');
        sim::LogCapture log;
        {
            // The optional lets one block serve both kinds of case: if filled, it keeps commands
            // whole until the block ends, and its destructor then takes the setting back. The
            // check after the block relies on that.
            std::optional<WholeCommandLogging> whole;
            if (c.whole) whole.emplace(*sw);
            if (c.single) {
                conn.read_single(command);
            } else {
                conn.write(command);
            }
        }
        EXPECT_FALSE(sw->keepsCommandsWhole()) << c.what;
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        const std::string shown(c.cut ? kMax : c.size, 'A');
        const std::string expected =
            c.single
                ? "u t read_single: " + shown + (c.cut ? " [cut: 1048576 bytes in all]" : "") + " -> "
                : "u t write: '" + shown + "'" + (c.cut ? " [cut: " + std::to_string(c.size) + " bytes in all]" : "");
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected) << c.what;
        // Leaves 64 characters for the reply after the arrow; the rest of a cut command would not
        // fit there, so it cannot have slipped in behind the marker.
        EXPECT_LT(lines[0].size(), expected.size() + 64) << c.what;
    }
}

TEST(LoggingConnection, ASetupUploadOfTheCommandSetIsLoggedWhole) {
    auto meter = std::make_shared<sim::SimMeter>();
    auto sw = std::make_shared<LogEnabler>();
    auto conn = std::make_shared<LoggingConnection>(sim::connectionTo(meter), "12345", "617", sw);
    connectionHelper helper(conn, sw, [](std::chrono::milliseconds) {});
    // 102400 bytes are well over the 64 KiB limit, so an ordinary command of this size would be
    // cut. The length is even, so the setup goes out without the blank that an odd one gets.
    const std::size_t setupBytes = 100 * 1024;
    sim::LogCapture log;
    ASSERT_TRUE(helper.writeSetup(Bytes(32 + setupBytes, 0x01), true));
    std::string whole = "12345 617 write: b'#9,4," + std::to_string(setupBytes) + ",";
    // A byte of value 1 is written as the four characters \x01, which makes the expected line
    // about 400 KB long.
    for (std::size_t i = 0; i < setupBytes; ++i) whole += "\\x01";
    whole += "'";
    std::size_t uploads = 0;
    for (const auto& line : log.messages()) {
        // The helper's other traffic, such as the serial query, is passed over; the count below
        // then shows that the upload went out as one write and one line.
        if (line.rfind("12345 617 write: b'#9,", 0) != 0) continue;
        ++uploads;
        // A plain truth check keeps a failure from printing both of these huge lines.
        EXPECT_TRUE(line == whole) << "every byte shown, no marker";
    }
    EXPECT_EQ(uploads, 1u);
    EXPECT_FALSE(sw->keepsCommandsWhole());
}

TEST(LoggingConnection, WrappersWithoutASwitchShareOne) {
    auto a = std::make_shared<FakeConnection>(Bytes{'#', '1', ';'});
    LoggingConnection one(a);
    LoggingConnection two(a);
    // Both wrappers hold the same switch, so turning traffic off through one silences the other
    // too. Pass a switch of its own to a meter that is to be silenced alone.
    EXPECT_EQ(one.condition(), two.condition());
    EXPECT_EQ(one.logSerial(), "unknown");
    sim::LogCapture log;
    one.update_logging_info("9", "611");
    EXPECT_TRUE(log.contains("Updated logging info - Serial: 9, Type: 611"));
}

}  // namespace
}  // namespace orva

namespace orva {
namespace {

TEST(FakeConnectionScript, ReadsInPacketsAndRecordsCommands) {
    FakeConnection fake(std::vector<Bytes>{Bytes(130, 'a'), toBytes("#1,N1;")});
    // 130 bytes come out as 64, 64 and 2. The short last slice is not filled up from the next
    // answer, and a read past the script gives an empty packet instead of an exception.
    EXPECT_EQ(fake.read().size(), 64u);
    EXPECT_EQ(fake.read().size(), 64u);
    EXPECT_EQ(fake.read().size(), 2u);
    EXPECT_EQ(latin1(fake.read()), "#1,N1;");
    EXPECT_TRUE(fake.read().empty());
    FakeConnection single(toBytes("#1,S1;"));
    EXPECT_EQ(latin1(single.read_single("#1,S?;")), "#1,S1;");
    EXPECT_EQ(single.written_commands, std::vector<std::string>{"#1,S?;"});
    // Unlike read, read_single needs an answer to be left: the first call used up the one there
    // was, so the second throws.
    EXPECT_THROW(single.read_single("#1,S?;"), std::out_of_range);
}

}  // namespace
}  // namespace orva
