/*
 * Sends raw command requests to two simulated meters and a weather station, then compares the JSON
 * reply, the commands each meter received and the serials handed to the read-time recorder. The
 * fixture registers 12345 first and 000123 second, so index 0 and index 1 stand for those meters
 * both in the fleet and in a reply that covers both. Each request builds a new action over the
 * current listing, while the simulated meters keep their state and command log for the length of a
 * test.
 */
#include "actions/send_raw_command_action.hpp"

#include <gtest/gtest.h>

#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;

class RawCommandTest : public ::testing::Test {
protected:
    RawCommandTest() {
        fleet.add(sim::SimModel::kx17("12345"));
        fleet.add(sim::SimModel::kx63("000123"));
        fleet.addWeatherStation();
    }
    json request(json command) {
        sendRawCommandAction action(fleet.listing(), readTimes.recorder());
        return run(action, std::move(command));
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

TEST_F(RawCommandTest, RepliesOfEveryMeterInRegistryOrder) {
    // The serials are given in reverse order together with an unknown one, which adds neither an
    // entry nor an error.
    json reply = request(withParams({{"command", "#1,N?;"}, {"devices", {"000123", "12345", "nope"}}}));
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_EQ(reply["Response"], json::array({{{"serial", "12345"}, {"response", "#1,N12345;"}},
                                              {{"serial", "000123"}, {"response", "#1,N000123;"}}}));
    EXPECT_EQ(fleet.commands(), (std::vector<std::vector<std::string>>{{"#1,N?;"}, {"#1,N?;"}}));
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"12345", "000123"}));

    // Every meter, the weather station passed over.
    json all = request(withParams({{"command", "#1,U?;"}}));
    ASSERT_EQ(all["Response"].size(), 2u);
    EXPECT_EQ(all["Response"][0]["response"], "#1,U617;");
}

TEST_F(RawCommandTest, MissingCommandTouchesNoMeter) {
    for (json params : {json::object(), json{{"command", nullptr}}, json{{"command", ""}}}) {
        json reply = request(withParams(params));
        EXPECT_EQ(reply["Status"], "error");
        EXPECT_EQ(reply["StatusMessage"], "The \"command\" parameter is missing");
        EXPECT_FALSE(reply.contains("Response"));
    }
    json notObject = request(json{{"Params", "#1,N?;"}});
    EXPECT_EQ(notObject["StatusMessage"], "The \"Params\" must be an object");
    // One empty list per meter: nothing was sent by any of the four requests.
    EXPECT_EQ(fleet.commands(), (std::vector<std::vector<std::string>>{{}, {}}));
    EXPECT_TRUE(readTimes.serials.empty());
}

TEST_F(RawCommandTest, AFailingMeterGetsAFailedEntry) {
    // The answer comes back under group 2 for a command of group 1, so it counts as a failure of
    // this meter alone.
    fleet.sims[0]->setAnswer("#1,N?;", "#2,N12345;");
    json wrongGroup = request(withParams({{"command", "#1,N?;"}}));
    ASSERT_EQ(wrongGroup["Response"].size(), 2u);
    EXPECT_EQ(wrongGroup["Response"][0]["status"], "failed");
    EXPECT_EQ(wrongGroup["Response"][1]["response"], "#1,N000123;");

    // An unplugged meter becomes a failed entry with its reason, while the request as a whole
    // stays ok.
    fleet.sims[1]->unplug();
    json gone = request(withParams({{"command", "#1,U?;"}}));
    EXPECT_EQ(gone["Status"], "ok");
    EXPECT_EQ(gone["Response"][0]["response"], "#1,U617;");
    EXPECT_EQ(gone["Response"][1],
              json({{"serial", "000123"}, {"status", "failed"}, {"error", "Device disconnected"}}));
}

}  // namespace
}  // namespace orva
