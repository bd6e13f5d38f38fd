// The options of "sim-devices.json" entries: each sets its part of the simulated meter; an
// option of the wrong kind is reported and left out, and the meter still comes.
#include "sim/sim_device_options.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sim/log_capture.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_usb_backend.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts from the same preset each time, so two results differ only by what their entries set.
sim::SimModel applied(const json& entry) {
    auto model = sim::SimModel::preset("617", "1");
    sim::applySimOptions(entry, model);
    return model;
}

TEST(SimDeviceOptions, EachOptionSetsItsPartOfTheMeter) {
    // An empty entry shows the values that apply when an option is absent.
    const auto none = applied(json::object());
    EXPECT_EQ(none.seed, std::nullopt);
    EXPECT_EQ(none.setupName, "SETTINGS");
    EXPECT_FALSE(none.running);
    EXPECT_EQ(none.answerDelay, 0ms);
    // No value means the meter keeps answering; a number is how many answers come before it falls
    // silent, so 0 means silent from the start.
    EXPECT_EQ(none.answersBeforeSilence, std::nullopt);
    EXPECT_EQ(none.busyAnswers, 0);
    EXPECT_TRUE(none.junk.empty());
    EXPECT_EQ(none.unplugAfterPackets, -1);
    EXPECT_FALSE(none.unplugInLongReply);

    // Here the options carry numbers and texts; further down, four of them are given as plain true
    // or false instead.
    const auto all = applied({{"seed", 42},
                              {"setupName", "ROOF 2"},
                              {"measuring", true},
                              {"answerDelayMs", 4000},
                              {"silent", 12},
                              {"busy", 3},
                              {"junk", "#1,N9;"},
                              {"unplugMidReply", 7}});
    EXPECT_EQ(all.seed, 42u);
    EXPECT_EQ(all.setupName, "ROOF 2");
    EXPECT_TRUE(all.running);
    EXPECT_EQ(all.answerDelay, 4000ms);
    EXPECT_EQ(all.answersBeforeSilence, 12);
    EXPECT_EQ(all.busyAnswers, 3);
    EXPECT_EQ(all.junk, toBytes("#1,N9;"));
    EXPECT_EQ(all.unplugAfterPackets, 7);

    // true picks the extreme of each option: silent after 0 answers, busy as -1 instead of a
    // count, some junk of the simulator's own choice. For unplugMidReply it sets
    // unplugInLongReply, a different field from the packet count that a number sets.
    const auto flags = applied({{"silent", true}, {"busy", true}, {"junk", true}, {"unplugMidReply", true}});
    EXPECT_EQ(flags.answersBeforeSilence, 0);
    EXPECT_EQ(flags.busyAnswers, -1);
    EXPECT_FALSE(flags.junk.empty());
    EXPECT_TRUE(flags.unplugInLongReply);
    // false has the same effect as leaving the option out.
    const auto off = applied({{"silent", false}, {"busy", false}, {"junk", false}, {"unplugMidReply", false}});
    EXPECT_EQ(off.answersBeforeSilence, std::nullopt);
    EXPECT_EQ(off.busyAnswers, 0);
    EXPECT_TRUE(off.junk.empty());
    EXPECT_FALSE(off.unplugInLongReply);
}

TEST(SimDeviceOptions, WrongKindsAreReportedAndLeftOut) {
    // Each entry is an object with a single faulty option: a wrong type, a negative or fractional
    // number, or a set-up name of 25 characters, which is too long.
    const json cases[] = {
        {{"seed", "x"}},        {{"setupName", 5}},       {{"setupName", std::string(25, 'A')}},
        {{"measuring", "yes"}}, {{"answerDelayMs", -1}},  {{"answerDelayMs", 1.5}},
        {{"silent", -3}},       {{"silent", "x"}},        {{"busy", "x"}},
        {{"junk", 5}},          {{"unplugMidReply", -2}},
    };
    const auto none = applied(json::object());
    // Taken by copy, since the loop adds the serial that the log message has to name.
    for (json entry : cases) {
        entry["serial"] = "55501";
        // A fresh capture for each case, so the message of an earlier case cannot satisfy the
        // check.
        sim::LogCapture log;
        const auto model = applied(entry);
        // The text stops before the option's name, so one pattern serves all cases.
        EXPECT_TRUE(log.contains("sim-devices.json: meter 55501: option \"")) << entry.dump();
        EXPECT_EQ(model.seed, none.seed) << entry.dump();
        EXPECT_EQ(model.setupName, none.setupName) << entry.dump();
        EXPECT_EQ(model.running, none.running) << entry.dump();
        EXPECT_EQ(model.answerDelay, none.answerDelay) << entry.dump();
        EXPECT_EQ(model.answersBeforeSilence, none.answersBeforeSilence) << entry.dump();
        EXPECT_EQ(model.busyAnswers, none.busyAnswers) << entry.dump();
        EXPECT_EQ(model.junk, none.junk) << entry.dump();
        EXPECT_EQ(model.unplugAfterPackets, none.unplugAfterPackets) << entry.dump();
    }
}

TEST(SimDeviceOptions, TheBackendPlugsInThePresetWithItsOptions) {
    test::TempDir dir;
    test::writeText(dir / "sim-devices.json",
                    R"([{"type": "663", "serial": "66301", "seed": 9, "setupName": "PUMP", "measuring": true},
                        {"type": "657", "subtype": "2", "serial": "65701", "seed": "bad"}])");
    sim::SimUsbBackend backend(dir.path());
    // Opens every listed meter, so that pipeOf() can then be asked for it by serial. In 0x81 the
    // high bit marks the endpoint that sends to the host.
    for (const auto& d : backend.enumerate(sim::SimUsbBackend::kVendorId)) backend.openPipe(d.id, 1, 0x81);
    auto kx63 = std::dynamic_pointer_cast<sim::SimMeter>(backend.pipeOf("66301"));
    ASSERT_TRUE(kx63);
    const auto model = kx63->model();
    EXPECT_EQ(model.row->name, "KX63");
    EXPECT_EQ(model.seed, 9u);
    EXPECT_TRUE(model.running);
    // Read from the meter's active set-up and not from the model, which shows that the name
    // reached what the meter works with.
    EXPECT_EQ(sim::setupName(kx63->activeSetup()), "PUMP");
    // A type without a row of its own is a plain sound level meter; the bad seed left out.
    auto other = std::dynamic_pointer_cast<sim::SimMeter>(backend.pipeOf("65701"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->model().subtype, "2");
    EXPECT_EQ(other->model().seed, std::nullopt);
    EXPECT_EQ(other->model().row->type, "");
}

TEST(SimDeviceOptions, AMeterThatVanishesMidReplyLeavesTheBus) {
    test::TempDir dir;
    test::writeText(dir / "sim-devices.json",
                    R"([{"type": "653", "serial": "65301", "unplugMidReply": 1}, {"type": "653", "serial": "65302"}])");
    sim::SimUsbBackend backend(dir.path(), 5ms);
    // Guards gone, which the hotplug callback may fill from another thread.
    std::mutex m;
    std::vector<std::string> gone;
    backend.startHotplug([](const std::string&, const UsbAttributes&) {},
                         [&](const std::string& node, const UsbAttributes&) {
                             std::lock_guard lock(m);
                             gone.push_back(node);
                         });
    const auto listed = backend.enumerate(sim::SimUsbBackend::kVendorId);
    // Both meters are on the bus at first. listed is kept, because its ids are needed once the
    // first meter has gone.
    ASSERT_EQ(listed.size(), 2u);
    auto pipe = backend.openPipe(listed[0].id, 1, 0x81);
    std::uint8_t packet[64];
    // With unplugMidReply at 1, the first packet of the reply still arrives and the second read
    // finds no device.
    pipe->write(toBytes("#1;"), 100ms);
    EXPECT_EQ(pipe->readPacket(packet, 100ms).status, PipeStatus::ok);
    EXPECT_EQ(pipe->readPacket(packet, 100ms).status, PipeStatus::noDevice);
    // Waits up to two seconds, 400 times 5 ms, for the removal to be reported. The lock is
    // released before each sleep, or the callback could not get in.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(m);
            if (!gone.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Stopped before gone is read without the lock below.
    backend.stopHotplug();
    // Exactly one removal: the second meter carries no such option and stays.
    EXPECT_EQ(gone, std::vector<std::string>{listed[0].id.node()});
    const auto after = backend.enumerate(sim::SimUsbBackend::kVendorId);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, listed[1].id);
    // The old id is of no more use: opening it throws instead of returning a dead pipe.
    EXPECT_THROW(backend.openPipe(listed[0].id, 1, 0x81), UsbError);
}

// A test that rewrites the list in place can be caught half way: the meters stay plugged until
// the list reads whole again.
TEST(SimDeviceOptions, AHalfWrittenListUnplugsNobody) {
    test::TempDir dir;
    const std::string two = R"([{"type": "617", "serial": "61701"}, {"type": "617", "serial": "61702"}])";
    test::writeText(dir / "sim-devices.json", two);
    sim::SimUsbBackend backend(dir.path());
    ASSERT_EQ(backend.enumerate(sim::SimUsbBackend::kVendorId).size(), 2u);
    // The two states a rewrite can pass through: a file just truncated, and one cut after 30
    // characters, in the middle of the first serial.
    for (const std::string& half : {std::string(), two.substr(0, 30)}) {
        test::writeText(dir / "sim-devices.json", half);
        // false means the list could not be read and the meters were left as they were.
        EXPECT_FALSE(backend.reload()) << half;
        EXPECT_EQ(backend.enumerate(sim::SimUsbBackend::kVendorId).size(), 2u) << half;
    }
    // A complete list is taken at its word: 61701 is missing from it and gets unplugged.
    test::writeText(dir / "sim-devices.json", R"([{"type": "617", "serial": "61702"}])");
    EXPECT_TRUE(backend.reload());
    EXPECT_EQ(backend.enumerate(sim::SimUsbBackend::kVendorId).size(), 1u);
    // A file that is gone differs from an empty one: it counts as a list without meters, so
    // reload() succeeds and the last meter leaves.
    std::filesystem::remove(dir / "sim-devices.json");
    EXPECT_TRUE(backend.reload());
    EXPECT_TRUE(backend.enumerate(sim::SimUsbBackend::kVendorId).empty());
}

}  // namespace
}  // namespace orva
