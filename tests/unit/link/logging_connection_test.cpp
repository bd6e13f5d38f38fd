// The traffic log lines of one meter and its switch.
#include <gtest/gtest.h>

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
    const Case cases[] = {
        {500, false, "u t read: b'"}, {501, false, "u t read: 501bytes"},
        {499, true, "u t read_single: #2; -> bytearray(b'"}, {500, true, "u t read_single: #2; -> 500"},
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
        EXPECT_EQ(lines[0].rfind(c.expected, 0), 0u) << lines[0];
    }

    auto meter = std::make_shared<sim::SimMeter>();
    auto sw = std::make_shared<LogEnabler>();
    LoggingConnection conn(sim::connectionTo(meter), "1", "2", sw);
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

TEST(LoggingConnection, WrappersWithoutASwitchShareOne) {
    auto a = std::make_shared<FakeConnection>(Bytes{'#', '1', ';'});
    LoggingConnection one(a);
    LoggingConnection two(a);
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
    EXPECT_EQ(fake.read().size(), 64u);
    EXPECT_EQ(fake.read().size(), 64u);
    EXPECT_EQ(fake.read().size(), 2u);
    EXPECT_EQ(latin1(fake.read()), "#1,N1;");
    EXPECT_TRUE(fake.read().empty());
    FakeConnection single(toBytes("#1,S1;"));
    EXPECT_EQ(latin1(single.read_single("#1,S?;")), "#1,S1;");
    EXPECT_EQ(single.written_commands, std::vector<std::string>{"#1,S?;"});
    EXPECT_THROW(single.read_single("#1,S?;"), std::out_of_range);
}

}  // namespace
}  // namespace orva
