/*
 * Checks the text exchange with a docking station against the scripted SimDockLink, in two layers.
 * dockedConnection carries the traffic of one meter in "#@0" commands that name its serial; Dock
 * polls the slot list, makes a meter for each new serial and drops those that have left. Tests set
 * fields of the link to shape its replies, then look at the writes, clears and pauses it caused.
 * Pauses go through a replaceable sleep, so they are recorded or skipped instead of waited for.
 */
#include "discovery/dock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "discovery/dock_connection.hpp"
#include "link/exceptions.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_usb_backend_dock.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using sim::SimDockLink;

// The vector is held by pointer, so it must outlive the connection that gets these options. With
// null the pauses are dropped unrecorded.
dockedConnection::Options fastOptions(std::vector<std::chrono::milliseconds>* sleeps = nullptr) {
    dockedConnection::Options o;
    o.sleep = [sleeps](std::chrono::milliseconds d) {
        if (sleeps) sleeps->push_back(d);
    };
    return o;
}

class DockedConnectionTest : public testing::Test {
protected:
    // A connection already talks to the link while it is being built, so its serial has to be in a
    // slot beforehand.
    void SetUp() override { link_->setSlots({"123"}); }
    std::shared_ptr<SimDockLink> link_ = std::make_shared<SimDockLink>();
};

TEST_F(DockedConnectionTest, WriteWithinTheFreeSpaceOnlyAndAcknowledged) {
    struct Case {
        long long space;
        int junk;
        bool noAck;
        bool written;
        std::size_t linkWrites;
    };
    const std::string command(64, 'x');
    // The command is 64 bytes long: free space of 64 just fits, while 63 ends after the space
    // query, with a single write. Five junk items before the acknowledgement are put up with; six,
    // or no acknowledgement at all, fail after all three writes.
    for (const Case c : {Case{64, 0, false, true, 3}, Case{63, 0, false, false, 1}, Case{64, 5, false, true, 3},
                         Case{64, 6, false, false, 3}, Case{64, 0, true, false, 3}}) {
        auto link = std::make_shared<SimDockLink>();
        link->setSlots({"123"});
        dockedConnection docked(link, "123", fastOptions());
        // Set only after the construction, whose own exchange should run undisturbed; its writes
        // are then cleared so that the count covers the write alone.
        link->freeSpace = c.space;
        link->junkBeforeAck = c.junk;
        link->noAck = c.noAck;
        link->written.clear();
        TransactionGuard tx(docked);
        if (c.written) {
            EXPECT_NO_THROW(docked.write(command)) << c.space << "/" << c.junk;
        } else {
            try {
                docked.write(command);
                ADD_FAILURE() << "written although " << c.space << "/" << c.junk << "/" << c.noAck;
            } catch (const MeterError& e) {
                EXPECT_STREQ(e.what(), "write dock fail");
            }
        }
        EXPECT_EQ(link->writes().size(), c.linkWrites);
        EXPECT_EQ(link->writes().front(), "#@0,W,123,?;");
    }
}

TEST_F(DockedConnectionTest, ReadCollectsTheWholeOutputAcrossFetchCycles) {
    dockedConnection docked(link_, "123", fastOptions());
    std::string output;
    // 2148 characters are one full fetch of 2048 and a rest of 100, so a read that stopped after
    // one fetch would come back short. The running alphabet also shows pieces that are lost or
    // swapped.
    for (int i = 0; i < 2148; ++i) output += static_cast<char>('a' + i % 26);
    link_->pending("123", output);
    TransactionGuard tx(docked);
    EXPECT_EQ(latin1(docked.read(100)), output);
}

TEST_F(DockedConnectionTest, SilentMeterCostsThreeFetchesAndTwoPauses) {
    std::vector<std::chrono::milliseconds> sleeps;
    dockedConnection docked(link_, "123", fastOptions(&sleeps));
    link_->written.clear();
    TransactionGuard tx(docked);
    EXPECT_TRUE(docked.read(100).empty());
    EXPECT_EQ(std::count(link_->written.begin(), link_->written.end(), "#@0,R,123,2048;"), 3);
    // Pauses lie between fetches only: three fetches make two of them, and none follows the last.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
}

TEST_F(DockedConnectionTest, MeterLeavingTheStationIsDisconnected) {
    dockedConnection docked(link_, "123", fastOptions());
    // The meter was there at construction and leaves afterwards. Its absence must surface as
    // Disconnected, not as an empty read or an ordinary write failure.
    link_->setSlots({});
    TransactionGuard tx(docked);
    EXPECT_THROW(docked.read(100), Disconnected);
    EXPECT_THROW(docked.write(std::string_view("#1,U?;")), Disconnected);
}

TEST_F(DockedConnectionTest, FetchForAnotherSerialEndsTheRead) {
    dockedConnection docked(link_, "123", fastOptions());
    link_->foreignFetch = "999";
    TransactionGuard tx(docked);
    // Data marked for 999 must not be handed to the reader of 123; the read ends empty and does
    // not throw.
    EXPECT_TRUE(docked.read(100).empty());
}

TEST_F(DockedConnectionTest, OutsideATransactionNothingIsSent) {
    dockedConnection docked(link_, "123", fastOptions());
    link_->written.clear();
    // Both calls refuse before anything reaches the link, which all docked meters share.
    EXPECT_THROW(docked.write(std::string_view("#1,U?;")), MeterError);
    EXPECT_THROW(docked.read(100), MeterError);
    EXPECT_TRUE(link_->written.empty());
}

TEST_F(DockedConnectionTest, CreationConsumesTheWholePendingFetchReply) {
    link_->pending("123", std::string(300, 'z'));
    dockedConnection docked(link_, "123", fastOptions());
    // Had part of the 300 old characters stayed in the link, the next exchange would take them for
    // its own reply.
    EXPECT_EQ(link_->packetsLeft(), 0u);
    // The link is free again for the next exchange.
    EXPECT_EQ(docked.read_singleStr("#1,U?;"), "#1,U617;");
}

TEST_F(DockedConnectionTest, ClearQueueHoldsTheStationForTwoSeconds) {
    std::vector<std::chrono::milliseconds> sleeps;
    dockedConnection docked(link_, "123", fastOptions(&sleeps));
    docked.clear_queue();
    EXPECT_EQ(link_->clears, 1);
    // One clear and one pause of 2000 ms, both before clear_queue returns.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2000ms}));
}

// Docking-station poll.

class FakeMeter : public disConnectable {
public:
    explicit FakeMeter(std::string serial) : serial_(std::move(serial)) {}
    std::optional<std::string> meterSerial() const override { return serial_; }
    void disconnected() override { ++told; }
    std::atomic<int> told{0};

private:
    std::string serial_;
};

class DockTest : public testing::Test {
protected:
    // Takes link_ as it is at the time of the call, so a test that swaps the link must do so
    // first. No poll runs until the test asks for one, which leaves time to attach both handlers.
    std::unique_ptr<Dock> makeDock() {
        Dock::Options o;
        o.registry = &registry_;
        o.connection = fastOptions();
        o.period = 10ms;
        o.makeMeter = [this](std::shared_ptr<ConnectionInterface> connection, const std::string& serial) {
            // The type read goes through the docked connection, as the factory does it.
            EXPECT_EQ(connection->read_singleStr("#1,U?;"), "#1,U617;");
            return std::make_shared<FakeMeter>(serial);
        };
        auto dock = std::make_unique<Dock>(link_, 4, o);
        dock->newDevicehandler = [this](Dock::DevicePtr d) {
            registry_.add_device(d);
            added_.push_back(*d->meterSerial());
        };
        dock->removedDeviceHandler = [this](Dock::DevicePtr d) {
            registry_.remove_device(d);
            removed_.push_back(*d->meterSerial());
        };
        return dock;
    }

    ConnectedDevices registry_;
    std::shared_ptr<SimDockLink> link_ = std::make_shared<SimDockLink>();
    std::vector<std::string> added_;
    std::vector<std::string> removed_;
};

TEST_F(DockTest, SlotsBecomeDockedMetersAndLeaveAgain) {
    auto dock = makeDock();
    EXPECT_EQ(dock->serial(), "D1");
    link_->setSlots({"123", "0", "456"});
    dock->pollOnce();
    EXPECT_EQ(added_, (std::vector<std::string>{"123", "456"}));
    ASSERT_EQ(dock->dockedDevices().size(), 2u);
    link_->setSlots({"0", "0", "456"});
    {
        // Opened only around the second poll, so the line cannot stem from the first. By then 123
        // has left, and the list names just the meter that remains.
        sim::LogCapture log;
        dock->pollOnce();
        EXPECT_TRUE(log.contains("dock checking for remove ['456']")) << log.text();
    }
    EXPECT_EQ(removed_, (std::vector<std::string>{"123"}));
    EXPECT_FALSE(registry_.contains(SerialKey{std::string("123")}));
    link_->setSlots({});
    dock->pollOnce();
    EXPECT_EQ(removed_, (std::vector<std::string>{"123", "456"}));
    EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(DockTest, RegisteredRepeatedEmptyAndUnsafeSerialsMakeNoMeter) {
    registry_.add_device(std::make_shared<FakeMeter>("777"));
    auto dock = makeDock();
    const std::string tooLong(33, '9');
    // Of seven slots one meter results: 777 is registered already, the second 123 is a repeat, and
    // the rest are empty, hold characters unfit for a serial or are too long.
    link_->setSlots({"777", "123", "123", "", "a;b", "..", tooLong});
    link_->written.clear();
    dock->pollOnce();
    EXPECT_EQ(added_, (std::vector<std::string>{"123"}));
    // A refused serial must not even appear in a command. Commands are split by commas and closed
    // by a semicolon, so "a;b" would end one too early.
    for (const auto& w : link_->writes()) {
        EXPECT_EQ(w.find("777"), std::string::npos) << w;
        EXPECT_EQ(w.find("a;b"), std::string::npos) << w;
    }
}

TEST_F(DockTest, ForeignReplyClearsTheLinkAndKeepsTheMeters) {
    auto dock = makeDock();
    link_->setSlots({"123"});
    dock->pollOnce();
    // Not a slot list at all. It must not be read as a station with empty slots, which would throw
    // out meter 123.
    link_->slotReply = "#9,??;";
    dock->pollOnce();
    EXPECT_EQ(link_->clears, 1);
    EXPECT_EQ(dock->dockedDevices().size(), 1u);
}

TEST_F(DockTest, StationSerialFraming) {
    struct Case {
        std::string reply;
        bool fail;
        std::string serial;
    };
    // "#1,ND1;" yields what lies between the prefix and the semicolon. "#1,N;" has nothing there,
    // so the whole reply is kept, and a failing link gives "-1".
    for (const auto& c : {Case{"#1,ND1;", false, "D1"}, Case{"#1,N;", false, "#1,N;"}, Case{"", true, "-1"}}) {
        // A fresh link for each case, so that no reply or failure setting carries over.
        link_ = std::make_shared<SimDockLink>();
        link_->serialReply = c.reply;
        if (c.fail) link_->failWrites = true;
        EXPECT_EQ(makeDock()->serial(), c.serial) << c.reply;
    }
}

TEST_F(DockTest, LostLinkEndsThePollAndTellsEveryDockedMeter) {
    sim::LogCapture log;
    auto dock = makeDock();
    link_->setSlots({"123", "456"});
    dock->pollOnce();
    // Taken while the link still works; these pointers keep the meters alive, so their counters
    // can be read after the loss.
    auto meters = dock->dockedDevices();
    link_->failWrites = true;
    dock->startPeriodicDock();
    // The poll runs on its own here, so the test waits up to about 3 s for its end. Only then is
    // it certain that the meters have been told, once each.
    for (int i = 0; i < 300 && !log.contains("periodic dock check stopped"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dock->stopped());
    for (const auto& m : meters) EXPECT_EQ(static_cast<FakeMeter&>(*m).told, 1);
    dock.reset();
    EXPECT_TRUE(log.contains("Dock disconnected"));
}

}  // namespace
}  // namespace orva
