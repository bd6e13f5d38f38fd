// A meter's cloud link end to end over loopback TLS: requests from the service relayed to a
// simulated meter and answered, the stream framing on a real socket, the data loop's endings,
// the host by model, and closing.
#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "link/connection_helper.hpp"
#include "remote/orvanet_connection.hpp"
#include "remote/orvanet_log.hpp"
#include "sim/sim_connection.hpp"
#include "unit/remote/cloud_fixture.hpp"
#include "unit/remote/relay_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::logShows;

// Connects a real link to a local TLS server that plays the cloud service, with a simulated meter
// behind it. Tests speak as the service through the session from open() and check the answers, the
// commands the meter received and the log. The link is declared last, so it goes before the
// server, the meter and the log it works with.
class CloudLinkTest : public ::testing::Test {
protected:
    CloudLinkTest()
        : meter_(std::make_shared<sim::SimMeter>(sim::SimModel::kx17("12345"))),
          helper_(std::make_shared<connectionHelper>(sim::connectionTo(meter_))),
          server_(files_.cert, files_.key) {
        // Emptied so that tests can compare commands() with exactly what the link relayed.
        meter_->clearCommands();
        settings_ = test::fastSettings(server_.port(), files_.caFile);
        settings_.healthyConnection = 0ms;
    }
    ~CloudLinkTest() override {
        // Some tests let go of the link themselves. Otherwise it must end within 2 s, or the test
        // fails even if its own checks passed.
        if (link_) {
            link_->close();
            EXPECT_TRUE(link_->waitClosed(2s));
        }
    }

    // The settings are handed over here, so a test that changes settings_ must do so before this
    // call. The returned session is the server's end of the connection and is null if none
    // arrived, which is why callers assert it first.
    std::shared_ptr<test::TlsTestSession> open(const std::string& type = "617",
                                               std::shared_ptr<connectionHelper> helper = nullptr) {
        link_ = std::make_unique<OrvaNetConnection>(helper ? helper : helper_, "12345", type, settings_,
                                                    test::testIdentity());
        auto session = server_.waitSession();
        EXPECT_TRUE(session);
        return session;
    }

    test::CloudFiles files_;
    sim::LogCapture log_;
    std::shared_ptr<sim::SimMeter> meter_;
    std::shared_ptr<connectionHelper> helper_;
    test::TlsTestServer server_;
    CloudLinkSettings settings_;
    std::unique_ptr<OrvaNetConnection> link_;
};

TEST_F(CloudLinkTest, RequestsAreRelayedAndAnswered) {
    auto session = open();
    ASSERT_TRUE(session);
    EXPECT_TRUE(eventually([&] { return link_->isConnected(); }));
    EXPECT_EQ(session->receiveFor(200ms), "");  // the gateway waits for the service
    session->send("XAB;#1,N?;");
    // The prefix "XAB;" marks a request whose answer starts with ">AB". With the 10 bytes of
    // "#1,N12345;" that makes 13.
    EXPECT_EQ(session->receive(13), ">AB#1,N12345;");
    // The prefix stays with the link; the meter sees only the command.
    EXPECT_EQ(meter_->commands(), std::vector<std::string>{"#1,N?;"});
    session->send("#1,N?;#7,SN,0;");
    const std::string identity = "#7,SN,orvalink_linux,0,1.2.3.abc,0;";
    // Without a prefix the answers come back bare, joined in the order of the commands: 10 bytes
    // from the first, then the link's identity.
    EXPECT_EQ(session->receive(10 + identity.size()), "#1,N12345;" + identity);
    EXPECT_TRUE(log_.contains("creating orvanet connection for device serial: 12345"));
    EXPECT_TRUE(log_.contains("Attempting to connect to localhost:" + std::to_string(server_.port()) + "..."));
    EXPECT_TRUE(log_.contains("Starting data processing loop for OrvaNET connection"));
}

TEST_F(CloudLinkTest, ARequestInPiecesIsRelayedOnceAndTwoInOneAreTwo) {
    auto session = open();
    ASSERT_TRUE(session);
    for (const std::string piece : {"XA", "B;#1", ",N", "?", ";"}) {
        session->send(piece);
        // The pause makes it likely that each piece arrives in a receive of its own, so the link
        // has to join them.
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(session->receive(13), ">AB#1,N12345;");
    session->send("XAB;#1,N?;XCD;#1,N?;");
    // Each request is answered under its own prefix, 13 bytes each.
    EXPECT_EQ(session->receive(26), ">AB#1,N12345;>CD#1,N12345;");
    // One command from the pieces and two from the joined send. A fourth would mean that a partial
    // request had been relayed early.
    EXPECT_EQ(meter_->commands(), (std::vector<std::string>{"#1,N?;", "#1,N?;", "#1,N?;"}));
}

TEST_F(CloudLinkTest, PayloadInLaterReceivesReachesTheMeterWhole) {
    auto meter = std::make_shared<test::RecordingMeter>();
    auto session = open("617", std::make_shared<connectionHelper>(meter));
    ASSERT_TRUE(session);
    // The last number announces 5 payload bytes, which arrive later as "ab#" and ";c". They
    // contain "#" and ";", so they must be taken by count and not searched for command boundaries.
    // What follows the fifth byte is the next command.
    session->send("XAB;#9,6,1,2,5;");
    std::this_thread::sleep_for(50ms);
    session->send("ab#");
    std::this_thread::sleep_for(50ms);
    session->send(";c#1,N?;");
    EXPECT_EQ(session->receive(16), ">AB#9;#1,N12345;");
    const auto got = meter->all();
    // Two commands were sent, so the entry at index 0 was recorded before them; this meter's
    // record is not cleared as the fixture's is.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "#9,6,1,2,5;ab#;c");
    EXPECT_EQ(got[2], "#1,N?;");
}

struct StreamFault {
    const char* name;
    std::string sent;
    std::string error;
};

// gtest finds this function by the argument's type and prints the name in its messages instead of
// the object's raw bytes.
void PrintTo(const StreamFault& f, std::ostream* out) { *out << f.name; }

class CloudLinkFaults : public CloudLinkTest, public ::testing::WithParamInterface<StreamFault> {};

// The request ends, the meter gets nothing of it, and the connection is made again.
TEST_P(CloudLinkFaults, EndTheRequestAndTheConnection) {
    // Lowered before open() so that the short payload is given up on quickly.
    settings_.ioTimeout = 300ms;
    auto session = open();
    ASSERT_TRUE(session);
    session->send(GetParam().sent);
    EXPECT_TRUE(session->waitClosedByClient());
    // The expected text may be just the beginning of the message, since the log is only searched
    // for it.
    EXPECT_TRUE(log_.contains("Unexpected error in data loop: " + GetParam().error)) << log_.text();
    EXPECT_TRUE(log_.contains("Connection lost, will attempt to reconnect..."));
    EXPECT_TRUE(meter_->commands().empty());
    EXPECT_EQ(session->receiveFor(0ms), "");
    auto again = server_.waitSession();
    ASSERT_TRUE(again);
    again->send("#1,N?;");
    // The new connection starts with an empty buffer: nothing of the faulty request is left in
    // front of this one.
    EXPECT_EQ(again->receive(10), "#1,N12345;");
}

// The first case announces 5 payload bytes and sends 2. The second sends 70001 bytes with no ";"
// to end a command, past the limit of 65536. The byte 0xff cannot occur in UTF-8, and a length of
// 2000000 is refused without waiting for the payload. The names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudLinkFaults,
    ::testing::Values(StreamFault{"ShortPayload", "XAB;#9,6,1,2,5;ab", "the announced payload did not arrive in time"},
                      StreamFault{"SeventyThousandBytes", "#" + std::string(70000, 'A'),
                                  "more than 65536 bytes without a whole command"},
                      StreamFault{"NotUtf8", "XAB;#1,N\xff?;", "a request that is not valid UTF-8"},
                      StreamFault{"BadPayloadLength", "#9,6,1,2,2000000;", "a payload length that is not a whole"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudLinkTest, IdleConnectionOutlivesItsTimeouts) {
    settings_.ioTimeout = 150ms;
    auto session = open();
    ASSERT_TRUE(session);
    // A timeout between requests is only logged and the loop reads on, unlike one in the middle of
    // an announced payload, which ends the connection. Two of them show that the loop survives
    // more than the first.
    ASSERT_TRUE(eventually([&] { return log_.count("Orvanet socket timeout: The read operation timed out") >= 2; }));
    session->send("#1,N?;");
    EXPECT_EQ(session->receive(10), "#1,N12345;");
    // Still one accepted connection, so the answer did not come over a new one.
    EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(CloudLinkTest, ServiceClosingIsReplacedByANewConnection) {
    auto session = open();
    ASSERT_TRUE(session);
    session->close();
    ASSERT_TRUE(logShows(log_, "No incoming data, connection may be broken"));
    ASSERT_TRUE(logShows(log_, "Connection lost, will attempt to reconnect..."));
    auto again = server_.waitSession();
    ASSERT_TRUE(again);
    // The replacement has to work as well as exist, so a request goes through it.
    again->send("#1,N?;");
    EXPECT_EQ(again->receive(10), "#1,N12345;");
}

TEST_F(CloudLinkTest, SilentMeterEndsTheConnection) {
    auto meter = std::make_shared<test::RecordingMeter>();
    // Set before the helper is built, so the meter gives no answer from the start.
    meter->silent = true;
    auto session = open("617", std::make_shared<connectionHelper>(meter));
    ASSERT_TRUE(session);
    session->send("#1,N?;");
    EXPECT_TRUE(session->waitClosedByClient());
    EXPECT_TRUE(logShows(log_, "Unexpected error in data loop: no readsingle data"));
    // The link gives up the connection, not itself: it dials the service again.
    EXPECT_TRUE(server_.waitSession());
}

TEST_F(CloudLinkTest, HostByModel) {
    struct Case {
        std::string type;
        std::string serverName;
    };
    // Models 617 and 619 are expected to send a server name in the TLS handshake, 620 and 624 to
    // send none.
    for (const Case& c : {Case{"617", "localhost"}, Case{"620", ""}, Case{"624", ""}, Case{"619", "localhost"}}) {
        auto session = open(c.type);
        ASSERT_TRUE(session) << c.type;
        EXPECT_EQ(session->serverName(), c.serverName) << c.type;
        // Ended before the next one opens, so the session waited for belongs to the type under
        // test and not to the previous link dialling again.
        link_.reset();
    }
}

TEST_F(CloudLinkTest, ThePlaceholderSaltIsWarnedOfOnceWhenTheLinksAreSetUp) {
    const std::string warning = "placeholder of the cloud's challenge salt";
    const CloudLinkFactory linkFor = orvanetLinkFactory(settings_);
    // The warning belongs to making the factory, before any link exists. With a real salt the
    // expected count is 0, so the test holds for both kinds of build.
    EXPECT_EQ(log_.count(warning), orvanetChallengeSaltIsPlaceholder() ? 1u : 0u);
    for (const char* serial : {"12345", "67890"}) {
        auto link = linkFor(helper_, serial, "617");
        ASSERT_TRUE(link);
        // Waiting for the connection gives a link time to log, so a warning repeated for each link
        // would show in the last count.
        EXPECT_TRUE(server_.waitSession());
    }
    EXPECT_EQ(log_.count(warning), orvanetChallengeSaltIsPlaceholder() ? 1u : 0u);
}

TEST_F(CloudLinkTest, ClosedLinkEndsQuietlyAndNeverConnectsAgain) {
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return link_->isConnected(); }));
    const auto start = std::chrono::steady_clock::now();
    link_->close();
    EXPECT_TRUE(link_->waitClosed(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(link_->isConnected());
    EXPECT_TRUE(session->waitClosedByClient());
    // Time enough for another attempt with the fast settings; the count of accepted connections
    // must stay at 1.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_.accepted(), 1u);
    EXPECT_FALSE(log_.contains("Connection lost, will attempt to reconnect..."));
}

TEST_F(CloudLinkTest, LinkLetGoWhileTheMeterIsBusyEndsOnItsOwn) {
    settings_.closeWait = 200ms;
    auto meter = std::make_shared<test::RecordingMeter>();
    auto session = open("617", std::make_shared<connectionHelper>(meter));
    ASSERT_TRUE(session);
    // Holding the meter's own lock stands for a long exchange: the link's thread gets stuck inside
    // the meter and cannot notice that it should stop.
    std::unique_lock busy(meter->mutex);  // the meter's next exchange blocks
    session->send("#1,N?;");
    std::this_thread::sleep_for(100ms);
    // Taken while the link still exists; it can be asked about the thread after the link is gone.
    const auto threadEnded = link_->conn_manager().stopWaiter();
    const auto start = std::chrono::steady_clock::now();
    link_.reset();
    // Letting go waits about closeWait, 200 ms, and then leaves the thread behind instead of
    // blocking until the meter is free.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    busy.unlock();
    // The thread finishes its exchange and ends, sharing what it touched.
    EXPECT_TRUE(session->waitClosedByClient());
    EXPECT_TRUE(threadEnded(5s));
}

// An answer of 299 bytes is logged whole. From 300 on only the first 40 bytes are shown, followed
// by dots and the full length, and a byte that cannot be printed appears as an escape such as
// \x01.
TEST(ExchangeLine, AnswersFrom300BytesOnAreCut) {
    const Bytes short299(299, 'a');
    const Bytes long300(300, 'a');
    EXPECT_EQ(exchangeLine("12345", "#1;", short299),
              "12345 OrvaNET asked: b'#1;' resp: b'" + std::string(299, 'a') + "'");
    EXPECT_EQ(exchangeLine("12345", "#1;", long300),
              "12345 OrvaNET asked: b'#1;' resp: b'" + std::string(40, 'a') + "'....300");
    EXPECT_EQ(exchangeLine("1", "#1;", toBytes("a\x01")), "1 OrvaNET asked: b'#1;' resp: b'a\\x01'");
}

}  // namespace
}  // namespace orva
