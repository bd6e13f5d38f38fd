// The simulated meter's time and faults under the real link: a silent or late meter costs the
// link's time-outs on the meter's clock (virtual in these tests, real in the simulated service),
// and the fault switches of "sim-devices.json" behave as a meter with that fault does.
#include <gtest/gtest.h>

#include <thread>

#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"
#include "sim/sim_connection.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds sinceStart(sim::SimClock& clock, sim::SimClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
}

TEST(SimMeterTime, ASilentMeterCostsTheLinksTimeOutsOnItsClock) {
    auto model = sim::SimModel::kx53("53001");
    model.answersBeforeSilence = 2;
    auto meter = std::make_shared<sim::SimMeter>(model);
    auto conn = sim::connectionTo(meter);
    EXPECT_EQ(conn->read_singleStr("#1,N?;"), "#1,N53001;");
    EXPECT_EQ(conn->read_singleStr("#1,U?;"), "#1,U653;");
    const auto realStart = std::chrono::steady_clock::now();
    const auto start = meter->clock()->now();
    EXPECT_THROW(conn->read_singleStr("#1,W?;", true, 5000), TransportTimeout);
    // The read's own 5 s and the endpoint's second try of 3 s, in virtual time only.
    EXPECT_EQ(sinceStart(*meter->clock(), start), 8000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
}

TEST(SimMeterTime, LateAnswersComeWithinOrAfterTheTimeOut) {
    struct Case {
        std::chrono::milliseconds delay;
        bool answered;
    };
    for (const auto& c : {Case{4000ms, true}, Case{9000ms, false}}) {
        auto model = sim::SimModel::kx53("53001");
        model.answerDelay = c.delay;
        auto meter = std::make_shared<sim::SimMeter>(model);
        auto conn = sim::connectionTo(meter);
        const auto start = meter->clock()->now();
        if (c.answered) {
            EXPECT_EQ(conn->read_singleStr("#1,N?;"), "#1,N53001;");
            EXPECT_EQ(sinceStart(*meter->clock(), start), c.delay);
            continue;
        }
        EXPECT_THROW(conn->read_singleStr("#1,N?;"), TransportTimeout);
        // The late reply is what the next exchange of the same group reads first.
        EXPECT_EQ(conn->read_singleStr("#1,W?;"), "#1,N53001;");
    }
}

TEST(SimMeterTime, OnTheRealClockRepliesAndSilenceTakeRealTime) {
    auto model = sim::SimModel::kx53("53001");
    model.answerDelay = 300ms;
    auto meter = std::make_shared<sim::SimMeter>(model, sim::SimClock::real());
    std::uint8_t packet[64];
    const auto command = toBytes("#1,N?;");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(meter->write(command, 1000ms).status, PipeStatus::ok);
    const auto reply = meter->readPacket(packet, 2000ms);
    EXPECT_EQ(reply.status, PipeStatus::ok);
    EXPECT_EQ(std::string(packet, packet + reply.transferred), "#1,N53001;");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(meter->readPacket(packet, 200ms).status, PipeStatus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);

    // Unplugging ends a read that waits for a reply.
    std::jthread unplug([&] {
        std::this_thread::sleep_for(100ms);
        meter->unplug();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(meter->readPacket(packet, 5000ms).status, PipeStatus::noDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SimMeterFaults, BusyJunkAndUnplugMidReply) {
    {
        auto model = sim::SimModel::kx53("53001");
        model.busyAnswers = -1;
        auto meter = std::make_shared<sim::SimMeter>(model);
        auto conn = sim::connectionTo(meter);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->read_singleStr("#D,d,?;"), "#D,!;");
        model.busyAnswers = 1;
        meter = std::make_shared<sim::SimMeter>(model);
        conn = sim::connectionTo(meter);
        EXPECT_EQ(conn->read_singleStr("#D,d,?;"), "#D,!;");
        EXPECT_EQ(conn->read_singleStr("#D,d,?;"), "#D,d,0,2,0;");
    }
    {
        // Left over from before the plug-in: the connection's drain takes it away.
        auto model = sim::SimModel::kx53("53001");
        model.junk = toBytes("#2,1,R41.2;#7,BS,87,0;");
        auto meter = std::make_shared<sim::SimMeter>(model);
        auto conn = sim::connectionTo(meter);
        EXPECT_EQ(conn->read_singleStr("#7,UN;"), "#7,UN,KX53;");
    }
    {
        auto model = sim::SimModel::kx63("63001");
        model.unplugInLongReply = true;
        auto meter = std::make_shared<sim::SimMeter>(model);
        connectionHelper helper(sim::connectionTo(meter), nullptr, [](auto) {});
        EXPECT_TRUE(helper.getFirmware().has_value()) << "short replies come whole";
        EXPECT_THROW(helper.read_spectrum(), Disconnected);
        EXPECT_TRUE(meter->unplugged());
    }
    {
        auto model = sim::SimModel::kx53("53001");
        model.unplugAfterPackets = 1;
        auto meter = std::make_shared<sim::SimMeter>(model);
        auto conn = sim::connectionTo(meter);
        EXPECT_EQ(conn->read_singleStr("#1,N?;"), "#1,N53001;");
        EXPECT_THROW(conn->read_singleStr("#1,N?;"), Disconnected);
    }
}

}  // namespace
}  // namespace orva
