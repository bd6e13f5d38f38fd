// The cloud relay over simulated meters: what the meter receives, what the service receives,
// the gateway's own answers, framing, and how a failed exchange or send ends a request.
#include <gtest/gtest.h>

#include <thread>

#include "link/connection_helper.hpp"
#include "remote/orvanet_handler.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"
#include "unit/remote/relay_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::request;

// Builds the four length bytes with the least significant first. For 109, which is 0x6D, the
// result is 6D 00 00 00. The zeros are appended as characters, so the string keeps its full four
// bytes.
std::string le32(std::uint32_t n) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

// Everything one relay test needs, wired together. The constructor empties the meter's command log
// as its last step, so whatever the setup may have asked is gone and commands() lists only what
// the test's own request caused.
struct SimRig {
    explicit SimRig(sim::SimModel model, std::string gatewaySerial = "")
        : meter(std::make_shared<sim::SimMeter>(std::move(model))),
          helper(std::make_shared<connectionHelper>(sim::connectionTo(meter))),
          handler(helper, meter->model().serial, meter->model().type, test::testIdentity(std::move(gatewaySerial))) {
        meter->clearCommands();
    }
    // Declaration order matters here: helper is built from meter, and handler from both, so these
    // members must stay in this sequence.
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<connectionHelper> helper;
    OrvaNetHandler handler;
    test::RecordingStream stream;
};

// One row of the relay table. The exact split into sends matters as well as the bytes, since the
// test compares the lists entry by entry.
struct RelayCase {
    const char* name;
    sim::SimModel model;
    std::string gatewaySerial;
    OrvaNetRequest request;
    // Command and answer pairs set on the meter before the request. An empty list leaves the
    // simulated model to answer by itself.
    std::vector<std::pair<std::string, std::string>> meterAnswers;
    std::vector<std::string> sends;     // what the service receives, one entry per send
    std::vector<std::string> meterGot;  // what the meter receives
};

// The expected answer to "#7,SN,0;" when the gateway has no serial. The version text comes from
// testIdentity, so the two must change together. With the serial "G72" the last row of the table
// expects another form.
const std::string kIdentity617 = "#7,SN,orvalink_linux,0,1.2.3.abc,0;";

// A meter whose active setup is 100 bytes of 0x11.
sim::SimModel withPlainSetup(sim::SimModel model) {
    // The same 100 bytes are spelled out again in the expected answer in relayCases, so a change
    // of length or value has to be made in both places.
    model.setup = Bytes(100, 0x11);
    return model;
}

// Each row gets a rig of its own, so no row depends on another. In the rows where the gateway
// supplies the answer, the meter still receives the command: its answer is replaced, the exchange
// is not skipped. The StartHasNoAnswer row shows that the frame belongs to the first command and
// does not move on to the first command that has an answer.
std::vector<RelayCase> relayCases() {
    // Nine characters of header and 100 raw bytes make 109, so the framed row expects "<AB", then
    // 6D 00 00 00, then this text.
    const std::string setup = "#4,4,DAT;" + std::string(100, '\x11');
    return {
        {"PrefixFramesTheFirstAnswer",
         sim::SimModel::kx17("12345"),
         "",
         request("XAB;", {"#1,N?;"}),
         {},
         {">AB#1,N12345;"},
         {"#1,N?;"}},
        {"LaterAnswersGoUnframed",
         sim::SimModel::kx17("12345"),
         "",
         request("XAB;", {"#1,N?;", "#7,SN,0;"}),
         {},
         {">AB#1,N12345;", kIdentity617},
         {"#1,N?;", "#7,SN,0;"}},
        {"NoPrefixNoFrame", sim::SimModel::kx17("12345"), "", request("", {"#1,N?;"}), {}, {"#1,N12345;"}, {"#1,N?;"}},
        {"OneCharacterPrefixHasAnEmptyTag",
         sim::SimModel::kx17("12345"),
         "",
         request("X;", {"#1,N?;"}),
         {},
         {">#1,N12345;"},
         {"#1,N?;"}},
        {"SetupAnswerIsFramedWithItsLength",
         withPlainSetup(sim::SimModel::kx17("12345")),
         "",
         request("XAB;", {"#4,4;"}),
         {},
         {"<AB" + le32(static_cast<std::uint32_t>(setup.size())) + setup},
         {"#4,4,?;", "#4,4;"}},
        {"StartHasNoAnswerSoNothingIsFramed",
         sim::SimModel::kx17("12345"),
         "",
         request("XAB;", {"#1,S1;", "#1,N?;"}),
         {},
         {"#1,N12345;"},
         {"#1,S1;", "#1,N?;"}},
        {"StopAloneSendsNothing", sim::SimModel::kx17("12345"), "", request("", {"#1,S0;"}), {}, {}, {"#1,S0;"}},
        {"RefusedGpsGetsTheDefaultAnswer",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,GP;"}),
         {},
         {OrvaNetHandler::kDefaultGpsAnswer},
         {"#7,GP;"}},
        {"GpsAnswerPassesUnchanged",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,GP;"}),
         {{"#7,GP;", "#7,GP,1,2;"}},
         {"#7,GP,1,2;"},
         {"#7,GP;"}},
        {"OneByteReplyPassesUnchanged",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,GP;"}),
         {{"#7,GP;", "?"}},
         {"?"},
         {"#7,GP;"}},
        {"ChallengeIsAnsweredByTheGateway",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,MD,abc;"}),
         {},
         {"#7,MD," + test::md5Upper("0123456789abcdefghijklmno12345abc") + ";"},
         {"#7,MD,abc;"}},
        {"ChallengeWithFourFieldsIsTheMeters",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,MD,abc,d;"}),
         {},
         {"#7,?;"},
         {"#7,MD,abc,d;"}},
        {"IdentityOfThreeFieldsA",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,SN,A;"}),
         {},
         {"#7,SN,A,,;"},
         {"#7,SN,A;"}},
        {"IdentityOfFiveFieldsA",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,SN,A,1,2;"}),
         {},
         {"#7,SN,A;"},
         {"#7,SN,A,1,2;"}},
        {"IdentityF", sim::SimModel::kx17("12345"), "", request("", {"#7,SN,F;"}), {}, {"#7,SN,OK;"}, {"#7,SN,F;"}},
        {"KeywordKxOn619",
         sim::SimModel::kx19("19191"),
         "",
         request("", {"#7,KX,0;"}),
         {},
         {"#7,KX,orvalink_linux,0,1.2.3.abc,0;"},
         {"#7,KX,0;"}},
        {"KeywordSnIsTheMetersOn619",
         sim::SimModel::kx19("19191"),
         "",
         request("", {"#7,SN,0;"}),
         {},
         {"#7,?;"},
         {"#7,SN,0;"}},
        {"KeywordKxIsTheMetersElsewhere",
         sim::SimModel::kx17("12345"),
         "",
         request("", {"#7,KX,0;"}),
         {},
         {"#7,?;"},
         {"#7,KX,0;"}},
        {"GatewayIdentity",
         sim::SimModel::kx17("12345"),
         "G72",
         request("", {"#7,SN,0;"}),
         {},
         {"#7,SN,672,G72,1.2.3.abc,0;"},
         {"#7,SN,0;"}},
    };
}

// GoogleTest finds this by argument lookup and prints the row's name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class Relay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(Relay, MeterAndServiceReceive) {
    const RelayCase& c = GetParam();
    SimRig rig(c.model, c.gatewaySerial);
    // Answers must be in place before the request runs, because handleRequest talks to the meter
    // straight away.
    for (const auto& [command, answer] : c.meterAnswers) rig.meter->setAnswer(command, answer);
    const Bytes result = rig.handler.handleRequest(c.request, &rig.stream);
    EXPECT_EQ(rig.stream.sends, c.sends);
    EXPECT_EQ(rig.meter->commands(), c.meterGot);
    std::string joined;
    for (const auto& s : c.sends) joined += s;
    // The returned bytes are all sends joined in order, frame included, so the result and the
    // stream have to agree.
    EXPECT_EQ(latin1(result), joined);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Relay, ::testing::ValuesIn(relayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With failAt at 0 the very first send throws. The handler catches that, logs it and returns an
// empty result, and "#7,UN;" never reaches the meter.
TEST(RelayFailures, FailedSendStopsTheRequest) {
    SimRig rig(sim::SimModel::kx17("12345"));
    rig.stream.failAt = 0;
    sim::LogCapture log;
    const Bytes result = rig.handler.handleRequest(request("", {"#1,N?;", "#7,UN;"}), &rig.stream);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(rig.meter->commands(), std::vector<std::string>{"#1,N?;"});
    EXPECT_TRUE(log.contains("Socket error while sending response: Broken pipe"));
}

TEST(RelayFailures, SendFailsAfterTheFirstAnswerKeepsWhatWasSent) {
    SimRig rig(sim::SimModel::kx17("12345"));
    // The first send finds no recorded sends and passes; the second finds one and fails. So the
    // meter has already received "#7,UN;", but "#7,BS;" is not tried, and the result is empty
    // although one answer went out.
    rig.stream.failAt = 1;
    const Bytes result = rig.handler.handleRequest(request("XAB;", {"#1,N?;", "#7,UN;", "#7,BS;"}), &rig.stream);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(rig.stream.sends, std::vector<std::string>{">AB#1,N12345;"});
    EXPECT_EQ(rig.meter->commands(), (std::vector<std::string>{"#1,N?;", "#7,UN;"}));
}

TEST(RelayFailures, FailedSetupReadEndsTheRequestLikeASilentMeter) {
    SimRig rig(sim::SimModel::kx17("12345"));
    // The length query gets its own text back as the answer, which makes the setup read fail. The
    // request ends there: neither "#4,4;" nor "#1,N?;" follows, and no frame is sent.
    rig.meter->setAnswer("#4,4,?;", "#4,4,?;");
    EXPECT_THROW(rig.handler.handleRequest(request("XAB;", {"#4,4;", "#1,N?;"}), &rig.stream), MeterError);
    EXPECT_TRUE(rig.stream.sends.empty());
    EXPECT_EQ(rig.meter->commands(), std::vector<std::string>{"#4,4,?;"});
}

TEST(RelayFailures, SilentMeterEndsTheRequest) {
    SimRig rig(sim::SimModel::kx17("12345"));
    rig.meter->setSilent(true);
    // A meter failure leaves handleRequest as an exception, unlike a failed send, which gives an
    // empty result.
    EXPECT_THROW(rig.handler.handleRequest(request("", {"#1,N?;", "#7,UN;"}), &rig.stream), std::exception);
    EXPECT_TRUE(rig.stream.sends.empty());
    EXPECT_EQ(rig.meter->commands(), std::vector<std::string>{"#1,N?;"});
}

// The stream argument is left out. Framing still applies, because it is part of the returned bytes
// and not of the sending.
TEST(RelayFailures, WithoutASocketAnswersAreOnlyReturned) {
    SimRig rig(sim::SimModel::kx17("12345"));
    EXPECT_EQ(latin1(rig.handler.handleRequest(request("XAB;", {"#1,N?;"}))), ">AB#1,N12345;");
}

TEST(RelayMeter, StartAndStopAreWrittenInsideATransaction) {
    auto meter = std::make_shared<test::RecordingMeter>();
    OrvaNetHandler handler(std::make_shared<connectionHelper>(meter), "12345", "617", test::testIdentity());
    test::RecordingStream stream;
    handler.handleRequest(request("", {"#1,S1;", "#1,S0;"}), &stream);
    // RecordingMeter throws on a write at depth 0, so the entries in this list prove that a
    // transaction was open. A depth of 0 afterwards proves that each one was closed.
    EXPECT_EQ(meter->written, (std::vector<std::string>{"#1,S1;", "#1,S0;"}));
    EXPECT_EQ(meter->depth, 0);
    EXPECT_TRUE(stream.sends.empty());
}

TEST(RelayMeter, PayloadGoesToTheMeterWithItsCommand) {
    auto meter = std::make_shared<test::RecordingMeter>();
    OrvaNetHandler handler(std::make_shared<connectionHelper>(meter), "12345", "617", test::testIdentity());
    // Drops whatever was exchanged while the handler was being built, so that all() holds the
    // relayed command alone.
    meter->exchanged.clear();
    OrvaNetRequest r{"XAB;", {OrvaNetCommand{"#9,6,1,2,5;", "ab#;c"}}};
    test::RecordingStream stream;
    handler.handleRequest(r, &stream);
    // The command and its five payload bytes arrive as one exchange. The recording meter then
    // falls back to the first two characters and a semicolon, "#9;", which the prefix frames as
    // ">AB#9;".
    EXPECT_EQ(meter->all(), std::vector<std::string>{"#9,6,1,2,5;ab#;c"});
    EXPECT_EQ(stream.sends, std::vector<std::string>{">AB#9;"});
}

TEST(RelayMeter, FolderCommandsWaitForTheFolderLock) {
    SimRig rig(sim::SimModel::kx17("12345"));
    // Held by the test thread before the relay thread starts, so the relay has to wait for it.
    std::unique_lock folder(rig.helper->folderMutex());
    std::thread relay([&] { rig.handler.handleRequest(request("", {"#D,d,?;"}), &rig.stream); });
    // Gives the relay time to reach the lock. A relay that ignored the lock would have sent its
    // command by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.meter->commandCount(), 0u);
    // The unlock must come before join(), or both threads would wait for each other. The stream is
    // read only after the join, when nothing else touches it.
    folder.unlock();
    relay.join();
    EXPECT_EQ(rig.meter->commands(), std::vector<std::string>{"#D,d,?;"});
    EXPECT_EQ(rig.stream.sends.size(), 1u);
}

// The prefix is given without its semicolon. Its first character is dropped and at most two more
// form the tag, so "XABCD" and "XAB" both give "AB". An empty prefix adds no frame at all.
TEST(RelayFraming, CheckStarting) {
    const auto framed = [](const std::string& pre, const std::string& resp) {
        return latin1(OrvaNetHandler::checkStarting(pre, toBytes(resp)));
    };
    EXPECT_EQ(framed("", "#1;"), "#1;");
    EXPECT_EQ(framed("XAB", "#1;"), ">AB#1;");
    EXPECT_EQ(framed("XABCD", "#1;"), ">AB#1;");
    EXPECT_EQ(framed("XA", "#1;"), ">A#1;");
    // The explicit length of 7, three characters and four length bytes, is needed because a plain
    // literal would end at its first zero byte.
    EXPECT_EQ(framed("XAB", "bin"), std::string("<AB\x03\x00\x00\x00", 7) + "bin");
    EXPECT_EQ(framed("XAB", ""), std::string("<AB\x00\x00\x00\x00", 7));
}

}  // namespace
}  // namespace orva
