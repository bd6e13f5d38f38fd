/*
 * Runs the action that copies one meter's setup to others against simulated meters, and checks the
 * reply together with the commands the meters received. The fixture builds a source and three
 * possible targets, and request() runs a new action over them. Tests reach the simulators by
 * index, so the order in which the fixture adds them must stay. An error at one target is reported
 * in the reply while the remaining targets are still written.
 */
#include "actions/copy_setup_action.hpp"

#include <gtest/gtest.h>

#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;

class CopySetupTest : public ::testing::Test {
protected:
    CopySetupTest() {
        auto source = withSetup(sim::SimModel::base("11111"), "LAB1", 657);
        source.running = true;
        fleet.add(source);  // 0: source
        auto b = sim::SimModel::base("22222");
        b.running = true;
        fleet.add(b);                             // 1: compatible
        fleet.add(sim::SimModel::kx63("33333"));  // 2: incompatible
        fleet.add(sim::SimModel::base("44444"));  // 3: compatible, stopped
        // Covers the fixture's four meters only; one that a test adds later is not prepared this
        // way.
        for (const auto& sim : fleet.sims) knowsSetup(*sim, "LAB1");
    }
    // Takes the listing anew at each call, so meters added by a test are found.
    json request(json params) {
        copySetupAction action(fleet.listing(), readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

TEST_F(CopySetupTest, CopiesToEveryCompatibleTargetOnce) {
    // "44444" is named twice and "33333" does not fit. The reply is an error although both
    // compatible meters are written.
    json reply = request(
        {{"sourceDevice", "11111"}, {"targetDevices", {"44444", "33333", "22222", "44444"}}, {"overwrite", true}});
    EXPECT_EQ(reply["Status"], "error");
    EXPECT_EQ(reply["StatusMessage"], "The setup file is not compatible with the device");
    const Bytes setup = meterSetup("LAB1", 657);
    EXPECT_EQ(fleet.sims[1]->activeSetup(), setup);
    EXPECT_EQ(fleet.sims[3]->activeSetup(), setup);
    EXPECT_TRUE(sent(fleet.sims[1]->commands(), "#7,LS,LAB1;"));
    EXPECT_TRUE(sent(fleet.sims[1]->commands(), "#9,4,"));
    EXPECT_FALSE(sent(fleet.sims[2]->commands(), "#9"));
    EXPECT_FALSE(sent(fleet.sims[2]->commands(), "#1,S0;"));
    // Stopped after, whether it ran before or not.
    EXPECT_FALSE(fleet.sims[1]->running());
    EXPECT_FALSE(fleet.sims[3]->running());
    // The source is recorded as well, "44444" appears once despite being named twice, and the
    // incompatible meter is absent.
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"11111", "22222", "44444"}));
}

TEST_F(CopySetupTest, TwoIncompatibleTargetsAndUnknownOnes) {
    fleet.add(sim::SimModel::kx63("55555"));
    // The source may be given as a number. Messages are joined without a separator, one for each
    // failing target.
    json reply = request({{"sourceDevice", 11111}, {"targetDevices", {"55555", "33333", "nope"}}});
    EXPECT_EQ(reply["StatusMessage"],
              "The setup file is not compatible with the device"
              "The setup file is not compatible with the device"
              "Device not found: nope");
}

TEST_F(CopySetupTest, ParameterAndSourceErrorsWriteNothing) {
    // With no parameters at all the targets are reported, so they are checked before the source.
    // An empty list counts as missing.
    struct Case {
        json params;
        const char* message;
    } cases[] = {
        {json::object(), "The \"targetDevices\" parameter is missing"},
        {{{"sourceDevice", "11111"}, {"targetDevices", json::array()}}, "The \"targetDevices\" parameter is missing"},
        {{{"targetDevices", {"22222"}}}, "The \"device\" parameter is missing"},
        {{{"sourceDevice", "11111"}, {"targetDevices", "22222"}},
         "The \"targetDevices\" parameter must be a list of serial numbers"},
        {{{"sourceDevice", "99999"}, {"targetDevices", {"22222"}}}, "Getting source setup failed"},
    };
    for (const auto& c : cases) {
        json reply = request(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    }
    // The source is now found but does not deliver its setup, which gives the same message as an
    // unknown source.
    fleet.sims[0]->answerQuestionMark("#4,4,?;", 1);
    json noSetup = request({{"sourceDevice", "11111"}, {"targetDevices", {"22222"}}});
    EXPECT_EQ(noSetup["StatusMessage"], "Getting source setup failed");
    // Starts at 1 to leave out the source, which may be asked for its setup.
    for (std::size_t i = 1; i < fleet.sims.size(); ++i) {
        EXPECT_FALSE(sent(fleet.sims[i]->commands(), "#9")) << i;
        EXPECT_FALSE(sent(fleet.sims[i]->commands(), "#1,S0;")) << i;
    }
}

TEST_F(CopySetupTest, UnsafeSourceNameIsRefusedBeforeAnyTargetIsTouched) {
    // Commands have the form "#...;", so this name, sent as it is, would end its command early and
    // begin another.
    fleet.sims[0]->updateModel([](sim::SimModel& m) { m.setup = meterSetup("X;#D,e,*", 657); });
    json reply = request({{"sourceDevice", "11111"}, {"targetDevices", {"22222"}}});
    EXPECT_EQ(reply["Status"], "error");
    EXPECT_EQ(
        reply["StatusMessage"],
        "The setup name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)");
    EXPECT_TRUE(fleet.sims[1]->commands().empty());
    // The target was not even stopped, so the name is checked before that step.
    EXPECT_TRUE(fleet.sims[1]->running());
}

TEST_F(CopySetupTest, AGoneTargetIsReportedAndTheOthersAreWritten) {
    fleet.sims[1]->unplug();
    json reply = request({{"sourceDevice", "11111"}, {"targetDevices", {"22222", "44444"}}});
    EXPECT_EQ(reply["Status"], "error");
    EXPECT_EQ(reply["StatusMessage"], "Writing the setup failed on device 22222: Device disconnected");
    // The failing target comes first in the list, so this shows that the loop goes on after it.
    EXPECT_EQ(fleet.sims[3]->activeSetup(), meterSetup("LAB1", 657));
}

TEST_F(CopySetupTest, TheSourceAmongTheTargetsGetsItsOwnSetup) {
    json reply = request({{"sourceDevice", "11111"}, {"targetDevices", {"11111"}}});
    EXPECT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_EQ(fleet.sims[0]->activeSetup(), meterSetup("LAB1", 657));
    // The source was running before; as a target it ends stopped like the others.
    EXPECT_FALSE(fleet.sims[0]->running());
}

}  // namespace
}  // namespace orva
