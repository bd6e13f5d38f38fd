/*
 * Runs the device manager against a simulated USB backend whose devices come from a JSON file, and
 * follows meters as that file is rewritten. A sink records what the manager reports, and the tests
 * wait on those events before they look at the manager's lists. One test covers meters attached
 * directly, the other meters in the slots of a dock.
 */
#include "discovery/device_communication_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "sim/sim_usb_backend.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Remembers which events have occurred, not how often, since a set drops repeats. The mutex lets
// the manager's work report events while the test thread waits for them.
class CountingSink : public MeasurementSink {
public:
    void placeholder(const DeviceInfo& info) override { note("placeholder " + info.serial); }
    void poll(const DeviceInfo& info, const PollAnswers&) override { note("poll " + info.serial); }
    void emptySecond(const std::string&) override {}
    void deviceConnected(const std::string& serial) override { note("connected " + serial); }
    void disconnectedMarker(const DeviceInfo& info) override { note("gone " + info.serial); }

    // True as soon as the event has been seen at any time, even before the call. A second wait for
    // the same text therefore proves nothing new, so each step waits for an event that has not
    // occurred yet.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return events_.count(event) > 0; });
    }

private:
    void note(const std::string& event) {
        std::lock_guard lock(m_);
        events_.insert(event);
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> events_;
};

// The whole road of a meter over the simulated backend: found, polled, lost and found again
// as "sim-devices.json" changes.
TEST(DevicesManagerOverSimulatedBackend, FindsPollsAndLosesMeters) {
    // The process id keeps test processes running at the same time out of each other's directory,
    // and remove_all clears what an earlier run with the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("discovery-road-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of its statement, so the content is complete before
    // the rename. Renaming within one directory replaces the file in one step, and the backend
    // never reads a half-written list.
    auto write = [&](const std::string& json) {
        std::ofstream(dir / "sim-devices.json.tmp") << json;
        std::filesystem::rename(dir / "sim-devices.json.tmp", dir / "sim-devices.json");
    };
    write(R"([{"type": "617", "subtype": "1", "serial": "12345"}])");

    // The setup takes plain pointers to registry and names, so both must outlive the manager. That
    // is why the manager lives in an inner block.
    ConnectedDevices registry;
    SubtypeMap names;
    names.set("617", "1", "KX17");
    auto sink = std::make_shared<CountingSink>();
    DevicesManagerSetup setup;
    setup.backend = std::make_shared<sim::SimUsbBackend>(dir, 20ms);
    setup.vendorId = sim::SimUsbBackend::kVendorId;
    setup.environment.sink = sink;
    setup.environment.registry = &registry;
    setup.environment.subtypeMap = &names;
    // Pauses taken through this hook return at once, which keeps the test short.
    setup.environment.sleep = [](std::chrono::milliseconds) {};
    {
        DeviceCommunication manager(devicesManagerOptions(setup));
        // Without this wait the list of meters could still be empty when it is read below.
        manager.waitFirstScan();
        auto meters = registeredMeters(manager);
        ASSERT_EQ(meters.size(), 1u);
        EXPECT_EQ(meters[0]->serial, "12345");
        // The name comes from the map entry for type 617, subtype 1.
        EXPECT_EQ(meters[0]->info().name, "KX17");
        EXPECT_TRUE(sink->waitFor("poll 12345"));

        write("[]");
        EXPECT_TRUE(sink->waitFor("gone 12345"));
        // The gone event does not promise that the device list is already updated, so the list is
        // checked every 10 ms for up to about 2 seconds.
        for (int i = 0; i < 200 && !manager.kxDevices().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(manager.kxDevices().empty());

        write(
            R"([{"type": "617", "subtype": "1", "serial": "12345"}, {"type": "663", "subtype": "1", "serial": "6363"}])");
        EXPECT_TRUE(sink->waitFor("poll 6363"));
        // Waiting for "poll 12345" would succeed at once because of the first step. The return of
        // that meter is shown by the count reaching two instead.
        for (int i = 0; i < 300 && registeredMeters(manager).size() < 2; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(registeredMeters(manager).size(), 2u);
        registry.clear();
    }
    // Done after the block, when the manager has been destroyed.
    std::filesystem::remove_all(dir);
}

TEST(DevicesManagerOverSimulatedBackend, DockedMetersFollowTheSlotList) {
    const auto dir = std::filesystem::temp_directory_path() / ("discovery-dock-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& json) {
        std::ofstream(dir / "sim-devices.json.tmp") << json;
        std::filesystem::rename(dir / "sim-devices.json.tmp", dir / "sim-devices.json");
    };
    // The "0" in the middle is a slot without a meter. It must not stop the slot after it from
    // being found, and 222 must register although its entry has no subtype.
    write(R"([{"type": "624", "subtype": "3", "serial": "D1",
               "slots": [{"type": "617", "subtype": "1", "serial": "111"}, "0", {"type": "617", "serial": "222"}]}])");

    ConnectedDevices registry;
    SubtypeMap names;
    auto sink = std::make_shared<CountingSink>();
    DevicesManagerSetup setup;
    setup.backend = std::make_shared<sim::SimUsbBackend>(dir, 20ms);
    setup.vendorId = sim::SimUsbBackend::kVendorId;
    setup.environment.sink = sink;
    setup.environment.registry = &registry;
    setup.environment.subtypeMap = &names;
    setup.environment.sleep = [](std::chrono::milliseconds) {};
    auto serials = [&](const DeviceCommunication& m) {
        std::vector<std::string> out;
        for (const auto& d : registeredMeters(m)) out.push_back(d->serial);
        return out;
    };
    {
        DeviceCommunication manager(devicesManagerOptions(setup));
        manager.waitFirstScan();
        ASSERT_EQ(manager.docks().size(), 1u);
        EXPECT_TRUE(sink->waitFor("poll 111"));
        EXPECT_TRUE(sink->waitFor("poll 222"));
        EXPECT_EQ(serials(manager), (std::vector<std::string>{"111", "222"}));

        // Only the first slot changes while the dock stays, so 111 must go and 222 must remain
        // registered.
        write(
            R"([{"type": "624", "subtype": "3", "serial": "D1", "slots": ["0", "0", {"type": "617", "serial": "222"}]}])");
        EXPECT_TRUE(sink->waitFor("gone 111", 15s));
        for (int i = 0; i < 300 && serials(manager).size() != 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(serials(manager), (std::vector<std::string>{"222"}));

        // Now the dock itself disappears, and the meter still in its slot must be reported gone
        // and dropped with it.
        write("[]");
        EXPECT_TRUE(sink->waitFor("gone 222"));
        for (int i = 0; i < 300 && !serials(manager).empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(serials(manager).empty());
        registry.clear();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orva
