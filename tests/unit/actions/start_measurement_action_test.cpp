/*
 * Starts and stops measurements on simulated meters and checks which meters are commanded, how
 * often, and what the client is told. Both requests go through the same fixture with a new action
 * each time, while the fleet keeps its command log and the recorder its serials across calls. A
 * test that compares commands after an earlier request therefore clears the log first. Position 0
 * is meter 12345 and position 1 is 000123, and the weather station has no place in the command
 * lists.
 */
#include "actions/start_measurement_action.hpp"

#include <gtest/gtest.h>

#include "actions/stop_measurement_action.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;
using Commands = std::vector<std::string>;

class MeasurementSwitchTest : public ::testing::Test {
protected:
    MeasurementSwitchTest() {
        fleet.add(sim::SimModel::kx17("12345"));
        fleet.add(sim::SimModel::kx63("000123"));
        fleet.addWeatherStation();
    }
    json start(json command) {
        startMeasurementAction action(fleet.listing(), readTimes.recorder());
        return run(action, std::move(command));
    }
    json stop(json command) {
        stopMeasurementAction action(fleet.listing(), readTimes.recorder());
        return run(action, std::move(command));
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

TEST_F(MeasurementSwitchTest, ExactlyTheCommandsToExactlyTheChosenMeters) {
    // A request sends its command twice to each chosen meter. The repeat does not come from the
    // device list: naming 12345 twice still gives two commands, not four.
    const Commands startTwice{"#1,S1;", "#1,S1;"};
    const Commands stopTwice{"#1,S0;", "#1,S0;"};
    struct Case {
        bool turnOn;
        json devices;
        std::vector<Commands> commands;
    } cases[] = {
        {true, nullptr, {startTwice, startTwice}},    {true, json::array(), {startTwice, startTwice}},
        {true, {"000123"}, {{}, startTwice}},         {true, {123, "000123"}, {{}, startTwice}},
        {false, {"12345", "12345"}, {stopTwice, {}}}, {false, {12345}, {stopTwice, {}}},
    };
    for (const auto& c : cases) {
        fleet.clearCommands();
        // A null stands for a request without any Params, not for a null device list.
        json params = c.devices.is_null() ? json::object() : withParams({{"devices", c.devices}});
        json reply = c.turnOn ? start(params) : stop(params);
        EXPECT_EQ(reply["Status"], "ok") << c.devices.dump() << reply.dump();
        EXPECT_FALSE(reply.contains("Response"));
        EXPECT_EQ(fleet.commands(), c.commands) << c.devices.dump();
    }
}

TEST_F(MeasurementSwitchTest, StopReachesAStoppedMeterAndTheReplyIsTheBareEnvelope) {
    json reply = stop(json::object());
    EXPECT_EQ(reply["Request"], "stopMeasurement");
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_FALSE(fleet.sims[0]->running());
    reply = start(json::object());
    EXPECT_TRUE(fleet.sims[0]->running());
    // Two requests over two meters give four entries. A meter is recorded once per request
    // although it receives the command twice.
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"12345", "000123", "12345", "000123"}));
}

TEST_F(MeasurementSwitchTest, MissingAndFailingMetersAreReported) {
    // Unknown serials are gathered into one message, with the number 777 written as text. The
    // meter that was found is still started, so an error reply does not mean that nothing
    // happened.
    json notFound = start(withParams({{"devices", {"12345", "nope", 777}}}));
    EXPECT_EQ(notFound["Status"], "error");
    EXPECT_EQ(notFound["StatusMessage"], "Device not found: nope, 777");
    EXPECT_EQ(fleet.commands()[0], (Commands{"#1,S1;", "#1,S1;"}));

    // Drops the start commands from above, so the comparison below sees only the stop.
    fleet.clearCommands();
    fleet.sims[0]->unplug();
    json gone = stop(json::object());
    EXPECT_EQ(gone["Status"], "error");
    EXPECT_EQ(gone["StatusMessage"], "Stopping the measurement failed on device 12345");
    // The meter after the gone one is still commanded.
    EXPECT_EQ(fleet.commands()[1], (Commands{"#1,S0;", "#1,S0;"}));
}

TEST_F(MeasurementSwitchTest, NonObjectParamsCommandsNoMeter) {
    json reply = stop(json{{"Params", "x"}});
    EXPECT_EQ(reply["Status"], "error");
    EXPECT_EQ(reply["StatusMessage"], "The \"Params\" must be an object");
    EXPECT_EQ(fleet.commands(), (std::vector<Commands>{{}, {}}));
    // A single serial given as text is refused instead of being read as a list of one, even though
    // that meter exists.
    json text = stop(withParams({{"devices", "12345"}}));
    EXPECT_EQ(text["Status"], "error");
    EXPECT_EQ(fleet.commands(), (std::vector<Commands>{{}, {}}));
}

TEST_F(MeasurementSwitchTest, Names) {
    // Built without a recorder, which the constructors allow.
    startMeasurementAction s(fleet.listing());
    stopMeasurementAction t(fleet.listing());
    EXPECT_EQ(s.name(), "startMeasurement");
    EXPECT_EQ(t.name(), "stopMeasurement");
    EXPECT_EQ(s.tokenRequire(), EtokenRequireLevel::requireOnAccessPoint);
    EXPECT_EQ(t.tokenRequire(), EtokenRequireLevel::requireOnAccessPoint);
}

}  // namespace
}  // namespace orva
