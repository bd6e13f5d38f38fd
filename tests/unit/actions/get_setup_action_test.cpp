/*
 * Checks that a meter's setup is returned as a base64 file and that a request which cannot be met
 * returns an error without a "Response". The fixture holds two simulated meters with different
 * setups, and each request runs a fresh action over the fleet. The recorded read times and the
 * commands each meter received show which meter was really asked.
 */
#include "actions/get_setup_action.hpp"

#include <gtest/gtest.h>

#include "actions/meter_params.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;

class GetSetupTest : public ::testing::Test {
protected:
    GetSetupTest() {
        fleet.add(withSetup(sim::SimModel::base("12345"), "LAB1", 657));
        fleet.add(withSetup(sim::SimModel::kx63("000123"), "ROOF", 663));
    }
    json request(json params) {
        getSetupAction action(fleet.listing(), readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

TEST_F(GetSetupTest, TheSetupFileByteForByte) {
    // Text has to match the serial exactly, but an integer finds it in spite of the leading zeros.
    for (json device : {json("000123"), json(123)}) {
        json reply = request({{"device", device}});
        ASSERT_EQ(reply["Status"], "ok") << reply.dump();
        Bytes file = base64Decode(reply["Response"]["setupfile"].get<std::string>());
        // The expected file is built from the same name and model number that the fixture gave
        // this meter.
        EXPECT_EQ(file, setupFileOf(meterSetup("ROOF", 663))) << device.dump();
    }
    // Both reads are recorded under the full serial, even the one requested as 123. The other
    // meter, at index 0, must not have received any command.
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"000123", "000123"}));
    EXPECT_TRUE(fleet.commands()[0].empty());
}

TEST_F(GetSetupTest, MissingOrUnknownDevice) {
    // Null and an empty string count as missing, while the text "123" is a serial that no meter
    // has.
    struct Case {
        json params;
        const char* message;
    } cases[] = {
        {json::object(), "The \"device\" parameter is missing"},
        {{{"device", nullptr}}, "The \"device\" parameter is missing"},
        {{{"device", ""}}, "The \"device\" parameter is missing"},
        {{{"device", "123"}}, "Device not found"},
        {{{"device", "nope"}}, "Device not found"},
    };
    for (const auto& c : cases) {
        json reply = request(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
        EXPECT_FALSE(reply.contains("Response"));
    }
    // One empty list per meter: these requests are turned down before any meter is contacted.
    EXPECT_EQ(fleet.commands(), (std::vector<std::vector<std::string>>{{}, {}}));
    EXPECT_TRUE(readTimes.serials.empty());
}

TEST_F(GetSetupTest, AFailedReadLeavesNoPartialFile) {
    fleet.sims[0]->unplug();
    json gone = request({{"device", "12345"}});
    EXPECT_EQ(gone["Status"], "error");
    EXPECT_EQ(gone["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
    EXPECT_FALSE(gone.contains("Response"));

    // This meter stays connected and only its answer to one command changes, so the failure comes
    // from the exchange itself, not from a lost connection.
    fleet.sims[1]->answerQuestionMark("#4,4,?;", 1);
    json refused = request({{"device", "000123"}});
    EXPECT_EQ(refused["Status"], "error");
    EXPECT_FALSE(refused.contains("Response"));
}

}  // namespace
}  // namespace orva
