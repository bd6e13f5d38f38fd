/*
 * Uploads setup files to simulated meters and checks the reply, the commands sent and the state
 * the meter is left in. An upload passes through stages: the parameters and the file are checked,
 * the meter is stopped, the setup is written with #9 and then loaded by name with #7,LS. The tests
 * break it off at each stage by sending bad input or by making a meter refuse a command. Both
 * fixture meters know LAB1 and ROOF, because the last stage needs a stored setup of that name.
 */
#include "actions/set_setup_action.hpp"

#include <gtest/gtest.h>

#include "actions/get_setup_action.hpp"
#include "actions/meter_params.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;

class SetSetupTest : public ::testing::Test {
protected:
    SetSetupTest() {
        auto a = sim::SimModel::base("12345");
        // Set before add(), which takes the model by value and builds the meter from it. A later
        // change to this variable would not reach the meter.
        a.running = true;
        fleet.add(a);
        fleet.add(sim::SimModel::kx63("000123"));
        for (const auto& sim : fleet.sims) {
            knowsSetup(*sim, "LAB1");
            knowsSetup(*sim, "ROOF");
        }
    }
    json request(json params) {
        setSetupAction action(fleet.listing(), readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }
    // Gives the text the request expects: a 32-byte header and 100 setup bytes, 132 in all, as
    // Base64. The name is cut after 24 characters. The code is stored low byte first, so 657
    // (0x0291) becomes 0x91, 0x02.
    static std::string file(const std::string& name, unsigned code) {
        return base64Encode(setupFileOf(meterSetup(name, code)));
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

// The meter stays stopped after the upload (before, the service started it again).
TEST_F(SetSetupTest, RoundTripByteForByteAndTheMeterStaysStopped) {
    // Added third, so that sims[0] remains the target of the upload.
    auto source = fleet.add(withSetup(sim::SimModel::base("55555"), "LAB1", 657));
    getSetupAction download(fleet.listing());
    json got = run(download, withParams({{"device", "55555"}}));
    ASSERT_EQ(got["Status"], "ok");

    json reply = request({{"device", "12345"}, {"file", got["Response"]["setupfile"]}, {"overwrite", true}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_FALSE(reply.contains("Response"));
    EXPECT_EQ(fleet.sims[0]->activeSetup(), source->activeSetup());
    const auto commands = fleet.sims[0]->commands();
    // The 100 is the length of the setup alone. The file header is taken off before the bytes are
    // sent.
    EXPECT_TRUE(sent(commands, "#9,4,100,")) << ::testing::PrintToString(commands);
    EXPECT_TRUE(sent(commands, "#7,LS,LAB1;"));
    EXPECT_TRUE(sent(commands, "#1,S0;"));
    EXPECT_FALSE(fleet.sims[0]->running());
    // The fleet adds up the requested pauses instead of waiting, so the two seconds cost no test
    // time.
    EXPECT_GE(fleet.slept, std::chrono::seconds(2));
    EXPECT_EQ(readTimes.serials, std::vector<std::string>{"12345"});
}

TEST_F(SetSetupTest, RefusalsBeforeAnyMeterIsContacted) {
    struct Case {
        json params;
        // A name goes into a command that ends with ";", so "X;#1,S0" would end the load command
        // early and begin another one. The 40 bytes are too short because the device code lies at
        // file bytes 64 and 65. The last text has seven characters, which is no complete Base64,
        // and ends in the general error.
        const char* message;
    } cases[] = {
        {json::object(), "The \"file\" parameter is missing"},
        {{{"file", ""}, {"device", "12345"}}, "The \"file\" parameter is missing"},
        {{{"file", file("LAB1", 657)}}, "The \"device\" parameter is missing"},
        {{{"file", file("X;#1,S0", 657)}, {"device", "12345"}},
         "The setup name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)"},
        {{{"file", file("A,B", 657)}, {"device", "12345"}},
         "The setup name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)"},
        {{{"file", base64Encode(Bytes(40, 'A'))}, {"device", "12345"}}, "The setup file is too short"},
        {{{"file", file("LAB1", 657)}, {"device", "nope"}}, "Device not found"},
        {{{"file", "T3J2YQ="}, {"device", "12345"}}, "An unhandled error occurred during execution. Please try again!"},
    };
    for (const auto& c : cases) {
        json reply = request(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    }
    EXPECT_EQ(fleet.commands(), (std::vector<std::vector<std::string>>{{}, {}}));
    EXPECT_TRUE(readTimes.serials.empty());
}

TEST_F(SetSetupTest, IncompatibleAndRefusedUploads) {
    // A wrong device code is found before the meter is stopped, so it receives no command and
    // keeps running.
    json incompatible = request({{"device", "12345"}, {"file", file("LAB1", 617)}});
    EXPECT_EQ(incompatible["StatusMessage"], "The setup file is not compatible with the device");
    EXPECT_TRUE(fleet.sims[0]->commands().empty());
    EXPECT_TRUE(fleet.sims[0]->running());

    // The write is refused after the stop, so no load is tried and the meter stays stopped.
    fleet.sims[0]->setRefuse("#9", true);
    json refused = request({{"device", "12345"}, {"file", file("LAB1", 657)}});
    EXPECT_EQ(refused["StatusMessage"], "Writing the setup failed on device 12345");
    EXPECT_FALSE(sent(fleet.sims[0]->commands(), "#7,LS"));
    EXPECT_FALSE(fleet.sims[0]->running());

    // Writing works again and only the load is refused, which must give a message of its own.
    fleet.sims[0]->setRefuse("#9", false);
    fleet.sims[0]->setRefuse("#7,LS", true);
    json notLoaded = request({{"device", "12345"}, {"file", file("LAB1", 657)}});
    EXPECT_EQ(notLoaded["StatusMessage"], "Loading the setup failed on device 12345");
    EXPECT_FALSE(fleet.sims[0]->running());
}

TEST_F(SetSetupTest, AStoppedMeterStaysStoppedAndOverwriteDefaultsToFalse) {
    // The number 123 finds the meter with serial 000123. With overwrite left out the write command
    // carries 2 where the round trip, which sent true, has 4.
    json reply = request({{"device", 123}, {"file", file("ROOF", 663)}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_TRUE(sent(fleet.sims[1]->commands(), "#9,2,100,"));
    EXPECT_FALSE(fleet.sims[1]->running());
}

}  // namespace
}  // namespace orva
