/*
 * Runs the status action against simulated meters and checks the record built for each one, the
 * selection by the devices parameter, and what happens when a meter is unplugged or stops
 * answering. The fixture starts with two meters, and tests add more to the fleet before they call
 * request(), which takes a fresh listing each time. Replies follow the order of registration, so
 * tests address a meter by the same index in the fleet and in the reply. Time-outs are measured on
 * the simulated meter's own clock.
 */
#include "actions/get_status_action.hpp"

#include <gtest/gtest.h>

#include "link/end_point.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/actions/sim_fleet.hpp"

namespace orva {
namespace {

using namespace orva::test;

class GetStatusTest : public ::testing::Test {
protected:
    GetStatusTest() {
        auto a = sim::SimModel::kx17("12345");
        a.memorySize = 2097152;
        a.freeMemory = 1048576;
        a.running = true;
        a.integrationPeriod = "10m";
        fleet.add(a);
        fleet.add(sim::SimModel::kx63("000123"));
    }
    json request(json params) {
        getStatusAction action(fleet.listing(), readTimes.recorder());
        return run(action, withParams(std::move(params)));
    }
    std::vector<std::string> serials(const json& reply) {
        std::vector<std::string> out;
        for (const auto& entry : reply["Response"]) out.push_back(entry["serial"]);
        return out;
    }

    SimFleet fleet;
    ReadTimes readTimes;
};

TEST_F(GetStatusTest, RecordsOfEveryMeterInRegistryOrder) {
    getStatusAction action(fleet.listing(), readTimes.recorder());
    json reply = run(action, json::object());
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    ASSERT_EQ(reply["Response"].size(), 2u);
    const json& first = reply["Response"][0];
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    // The list is compared in order, so moving a field within the record fails here as surely as
    // dropping one.
    EXPECT_EQ(keys, (std::vector<std::string>{"serial", "type", "deviceName", "firmware", "battery", "memorySize",
                                              "memoryFree", "measurementStatus", "measurementType", "intPeriod",
                                              "orvanet", "status"}));
    EXPECT_EQ(first["serial"], "12345");
    // The raw size is divided by 2048: 2097152 becomes 1024.
    EXPECT_EQ(first["memorySize"], 1024.0);
    // Free memory is a percentage of the total: 1048576 of 2097152 is 50.
    EXPECT_EQ(first["memoryFree"], 50);
    EXPECT_EQ(first["measurementStatus"], "start");
    // The period is reported in seconds, so "10m" becomes 600.
    EXPECT_EQ(first["intPeriod"], 600);
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(readTimes.serials, (std::vector<std::string>{"12345", "000123"}));
}

TEST_F(GetStatusTest, DevicesSelectionTable) {
    fleet.addWeatherStation();
    // An empty array or null selects all meters. A selection only filters: registry order wins
    // over request order, and a duplicate yields one entry. The number 123 finds 000123, while the
    // string "123" must match exactly and finds nothing. Unknown serials and the weather station
    // are left out without an error; a bare string in place of an array is one.
    struct Case {
        json devices;
        std::vector<std::string> serials;
        const char* status;
    } cases[] = {
        {json::array(), {"12345", "000123"}, "ok"},
        {nullptr, {"12345", "000123"}, "ok"},
        {{"000123", "12345"}, {"12345", "000123"}, "ok"},
        {{"12345", "12345"}, {"12345"}, "ok"},
        {{12345}, {"12345"}, "ok"},
        {{"000123"}, {"000123"}, "ok"},
        {{123}, {"000123"}, "ok"},
        {{"123"}, {}, "ok"},
        {{"nope"}, {}, "ok"},
        {{"000000000"}, {}, "ok"},
        {"12345", {}, "error"},
    };
    for (const auto& c : cases) {
        json reply = request({{"devices", c.devices}});
        EXPECT_EQ(reply["Status"], c.status) << c.devices.dump();
        EXPECT_EQ(serials(reply), c.serials) << c.devices.dump();
    }
}

TEST_F(GetStatusTest, AGoneMeterGetsAFailedEntryAndTheOthersAreServed) {
    fleet.add(sim::SimModel::kx19("19191"));
    fleet.addWeatherStation();
    // Index 1 is 000123, the second meter added by the fixture.
    fleet.sims[1]->unplug();
    json reply = request(json::object());
    ASSERT_EQ(reply["Status"], "ok");
    // The unplugged meter keeps its place between the others, and the weather station gets no
    // entry.
    ASSERT_EQ(serials(reply), (std::vector<std::string>{"12345", "000123", "19191"}));
    EXPECT_EQ(reply["Response"][1],
              json({{"serial", "000123"}, {"status", "failed"}, {"error", "Device disconnected"}}));
    EXPECT_EQ(reply["Response"][2]["status"], "ok");
}

// A meter that went silent between two that answer: its read ends at its first required
// exchange (memory size on its first status, free memory later), so the reply waits one
// exchange time-out on that meter's clock instead of one per exchange.
TEST_F(GetStatusTest, ASilentMeterFailsAtItsFirstRequiredExchangeAndTheOthersAreComplete) {
    fleet.add(sim::SimModel::kx19("19191"));
    sim::SimMeter& quiet = *fleet.sims[1];
    // A reply's wait and the link's one further read.
    const std::chrono::milliseconds oneExchange(ConnectionInterface::kSingleTimeoutMs +
                                                UnixEncpoint::kRetryReadTimeoutMs);
    const auto readWhileSilent = [&](const std::string& command, const std::string& error) {
        SCOPED_TRACE(command);
        quiet.setSilent(true);
        // Forgets earlier commands, so the check below sees only what this one request sent.
        fleet.clearCommands();
        const auto start = quiet.clock()->now();
        json reply = request(json::object());
        const auto waited = quiet.clock()->now() - start;
        // Restored before the assertions, because a failing ASSERT leaves the lambda at once and
        // would otherwise leave the meter silent for the next request.
        quiet.setSilent(false);
        ASSERT_EQ(reply["Status"], "ok");
        ASSERT_EQ(serials(reply), (std::vector<std::string>{"12345", "000123", "19191"}));
        EXPECT_EQ(reply["Response"][1], json({{"serial", "000123"}, {"status", "failed"}, {"error", error}}));
        // Entries 0 and 2 surround the silent meter; a null field would mean its failure had
        // spilled into their records.
        for (const std::size_t i : {0u, 2u}) {
            EXPECT_EQ(reply["Response"][i]["status"], "ok");
            for (const auto& field : reply["Response"][i].items()) EXPECT_FALSE(field.value().is_null()) << field.key();
        }
        // Exactly one command shows that the read stopped at the first missing reply instead of
        // trying the remaining exchanges.
        EXPECT_EQ(quiet.commands(), std::vector<std::string>{command});
        EXPECT_LE(waited, oneExchange);
    };
    // The order of these three steps matters. The memory size is asked first only while no status
    // of this meter has succeeded. The good request in between gets past that, so the second
    // silent read starts with the free memory.
    readWhileSilent("#7,NS;", "Could not read the memory size");
    ASSERT_EQ(request(json::object())["Response"][1]["status"], "ok");
    readWhileSilent("#7,NF;", "Could not read the free memory");
}

TEST_F(GetStatusTest, WithoutCalculatorTheRecordsAreTheSame) {
    // The read time recorder is optional, and leaving it out must not cost any entry.
    getStatusAction action(fleet.listing());
    json reply = run(action, json::object());
    EXPECT_EQ(reply["Response"].size(), 2u);
    EXPECT_EQ(action.name(), "getStatus");
    EXPECT_EQ(action.tokenRequire(), EtokenRequireLevel::requireOnWifi);
}

}  // namespace
}  // namespace orva
