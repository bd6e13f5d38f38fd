/*
 * Drives DeviceCommunication against a simulated USB bus: a test writes a JSON device list into
 * its own directory, builds a SimUsbBackend on it, starts the manager and checks the registered
 * meters, docks, download entries and log text. The createDevice callback asks type and serial
 * over a real UsbConnection, so what the simulated meter answers decides whether a creation
 * succeeds. backend_ must exist before options() is called, because options() copies the pointer.
 * Creations, retries and unplugs can run on other threads, so a state that changes after the start
 * is polled with eventually().
 */
#include "discovery/device_communication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "link/end_point.hpp"
#include "link/usb_connection.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_meteo.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_usb_backend.hpp"
#include "sim/sim_usb_backend_dock.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using sim::SimUsbBackend;

// A meter as the manager sees it, over a real connection to the simulated meter.
class TestMeter : public disConnectable {
public:
    // The registry is kept by reference, so it must outlive the meter; the fixture's registry_
    // serves for this.
    TestMeter(std::string serial, std::shared_ptr<ConnectionInterface> connection, ConnectedDevices& registry)
        : connection(std::move(connection)), serial_(std::move(serial)), registry_(registry) {}
    std::optional<std::string> meterSerial() const override { return serial_; }
    void disconnected() override {
        // The exchange lets only the first call through, so told is raised once and the registry
        // is asked once, even when two threads report the loss together.
        if (!isConnected.exchange(false)) return;
        ++told;
        registry_.remove_device(self.lock());
    }
    std::shared_ptr<ConnectionInterface> connection;
    // Filled in by whoever creates the meter, since no shared_ptr to it exists yet inside the
    // constructor. It is weak so that the meter does not keep itself alive.
    std::weak_ptr<TestMeter> self;
    std::atomic<int> loops{0};
    std::atomic<int> told{0};

private:
    std::string serial_;
    ConnectedDevices& registry_;
};

// Keeps registrations as "serial/name" in the order they arrive, for example "111/KX 111". The
// lock is there because the manager can register from a thread other than the one that reads the
// list.
class RecordingDownloader : public AutoDownloadRegistrar {
public:
    void addDevice(const std::string& serial, const std::string& name,
                   const std::shared_ptr<disConnectable>&) override {
        std::lock_guard lock(m);
        added.push_back(serial + "/" + name);
    }
    void removeDevice(const std::string& serial) override {
        std::lock_guard lock(m);
        removed.push_back(serial);
    }
    // Returns a copy made under the lock, so a test can compare it while registrations go on.
    std::vector<std::string> addedList() {
        std::lock_guard lock(m);
        return added;
    }
    std::mutex m;
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

// Holds a device's creation until opened; opens when it goes, so a failed check never leaves a
// creation thread waiting for ever.
class Gate {
public:
    ~Gate() { open(); }
    // Reports the arrival before blocking, so waitEntered() can return while this thread is held.
    // The wait releases the mutex, which lets open() take it. open_ is never reset: a pass after
    // the opening goes straight through.
    void pass() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Bounded at 5 s and false on timeout, so a creation that never starts fails the test instead
    // of hanging it.
    bool waitEntered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 5s, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class DeviceCommunicationTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run side by side out of each
        // other's directories. Leftovers under the same name are removed first, so no old device
        // list is read.
        dir_ = std::filesystem::temp_directory_path() / ("discovery-" + std::to_string(::getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The manager goes first, because its callbacks use the fixture and it works on the
        // backend. The directory goes last, when the fixture no longer holds a backend that reads
        // from it.
        manager_.reset();
        backend_.reset();
        std::filesystem::remove_all(dir_);
    }

    void writeDevices(const std::string& json) {
        const auto tmp = dir_ / "sim-devices.json.tmp";
        // The temporary stream is closed at the end of this statement, so the text is complete
        // before the rename. The rename stays within one directory and swaps the file in one step:
        // the backend sees the old list or the new one, never half of one.
        std::ofstream(tmp) << json;
        std::filesystem::rename(tmp, dir_ / "sim-devices.json");
    }

    DeviceCommunicationOptions options() {
        DeviceCommunicationOptions o;
        o.backend = backend_;
        o.os = OperatingSystem::of(OsKind::Linux);
        o.vendorId = SimUsbBackend::kVendorId;
        o.registry = &registry_;
        o.afd = afd_;
        // Short back-offs, so that several retries fit into the roughly 3 s that eventually()
        // waits.
        o.retryFirst = 30ms;
        o.retryMax = 100ms;
        o.createDevice = [this](std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
            auto ep = std::make_shared<UnixEncpoint>(pipe, id.address);
            auto connection = std::make_shared<UsbConnection>(pipe, ep, ep, id.address, 0ms);
            // These two reads are where a faulty or silent meter shows: if they bring no usable
            // reply, the creation ends in an exception and the manager has to deal with it.
            const std::string type = connection->read_singleStr("#1,U?;");
            const std::string serial = connection->read_singleStr("#1,N?;");
            NewDevice created;
            // A station needs both the 624 type and a makeDock_ set by the test; without the
            // maker, a 624 device becomes a TestMeter like the others.
            if (type == "#1,U624;" && makeDock_) {
                created.dock = makeDock_(connection);
                return created;
            }
            // Cuts the four leading characters and the final semicolon: "#1,N111;" has 8
            // characters, so substr(4, 3) gives "111". A reply shorter than four characters makes
            // substr throw, so no meter with an invented serial comes out.
            auto meter = std::make_shared<TestMeter>(serial.substr(4, serial.size() - 5), connection, registry_);
            meter->self = meter;
            created.meter = meter;
            return created;
        };
        o.startLoop = [this](disConnectable& d) {
            // The cast holds because the meters made in this fixture, docked ones included, are
            // TestMeters.
            auto& meter = static_cast<TestMeter&>(d);
            // Throws before the counter is raised, so loops counts successful starts only. The
            // name is compared at call time, so it can be set after options() but must be set
            // before the scan.
            if (failLoopFor_ == *meter.meterSerial()) throw std::runtime_error("loop start failed");
            ++meter.loops;
        };
        o.displayName = [](disConnectable& d) { return "KX " + *d.meterSerial(); };
        return o;
    }

    void start(DeviceCommunicationOptions o) {
        manager_ = std::make_unique<DeviceCommunication>(std::move(o));
        // Blocks until the first scan is through, so a test can check the starting state directly,
        // without polling.
        manager_->waitFirstScan();
    }
    void start() { start(options()); }

    // Keeps the order in which the manager lists its meters; several tests rely on it to tell
    // which meter was registered first.
    std::vector<std::string> serials() const {
        std::vector<std::string> list;
        for (const auto& d : manager_->kxDevices()) list.push_back(*d->meterSerial());
        return list;
    }

    // Tries 300 times with 10 ms between, about 3 s in all, then once more so that a change during
    // the last sleep still counts.
    bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 300; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    // Gives null when the pipe is not a SimMeter, so it suits only serials whose pipe is known to
    // be one.
    std::shared_ptr<sim::SimMeter> simMeter(const std::string& serial) {
        return std::dynamic_pointer_cast<sim::SimMeter>(backend_->pipeOf(serial));
    }

    std::filesystem::path dir_;
    // Declared before manager_ and so destroyed after it; the options hold a bare pointer to it
    // and the meters a reference.
    ConnectedDevices registry_;
    std::shared_ptr<RecordingDownloader> afd_ = std::make_shared<RecordingDownloader>();
    std::shared_ptr<SimUsbBackend> backend_;
    std::unique_ptr<DeviceCommunication> manager_;
    std::string failLoopFor_;
    std::function<std::shared_ptr<Dock>(std::shared_ptr<ConnectionInterface>)> makeDock_;
};

TEST_F(DeviceCommunicationTest, StartupFindsTwoMetersOnceEach) {
    sim::LogCapture log;
    writeDevices(
        R"([{"type": "617", "subtype": "1", "serial": "111"}, {"type": "617", "subtype": "1", "serial": "222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    start();
    EXPECT_EQ(serials(), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(afd_->addedList(), (std::vector<std::string>{"111/KX 111", "222/KX 222"}));
    for (const auto& d : manager_->kxDevices()) EXPECT_EQ(static_cast<TestMeter&>(*d).loops, 1);
    EXPECT_TRUE(log.contains("Detected 2 devices"));
    // A second scan over an unchanged bus must recognise both devices by their nodes: the open
    // counts stay at 1 and no node is listed twice.
    manager_->update_usb_devices();
    EXPECT_EQ(backend_->openCount("111"), 1);
    EXPECT_EQ(backend_->openCount("222"), 1);
    EXPECT_EQ(manager_->dev_nodes().size(), 2u);
}

TEST_F(DeviceCommunicationTest, UnplugAndReplugThroughTheDevicesFile) {
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_, 10ms);
    start();
    // Holding the pointer keeps the old meter alive after its removal. That allows told to be read
    // later, and it keeps the address from being reused, so the last comparison really proves that
    // a new object was made.
    auto second = std::static_pointer_cast<TestMeter>(manager_->kxDevices().at(1));
    writeDevices(R"([{"type": "617", "serial": "111"}])");
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"111"}; }));
    EXPECT_EQ(second->told, 1);
    EXPECT_EQ(manager_->dev_nodes().size(), 1u);
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"111", "222"}; }));
    EXPECT_NE(manager_->kxDevices().at(1), second);
}

TEST_F(DeviceCommunicationTest, OneFaultyDeviceDoesNotEndTheScanAndIsRetried) {
    sim::LogCapture log;
    writeDevices(
        R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}, {"type": "617", "serial": "333"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    backend_->setEndpoints("111", {0x81});      // IN endpoint only
    backend_->failSetConfiguration("333", 13);  // ignored by the Linux method
    // Set before the start, so that 222 is already silent when it is first asked for its type. 111
    // fails earlier, for want of an OUT endpoint, and 333 is the healthy one that must still get
    // in.
    backend_->setPipeMaker([](const sim::SimDevice& device) {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::base(device.serial, device.type));
        if (device.serial == "222") meter->setSilent(true);
        return meter;
    });
    start();
    EXPECT_EQ(serials(), (std::vector<std::string>{"333"}));
    EXPECT_TRUE(log.contains("lacks an OUT or an IN endpoint"));
    // The silent meter answers later: a retry after the back-off takes it.
    simMeter("222")->setSilent(false);
    EXPECT_TRUE(eventually([&] { return serials().size() == 2; }));
    // 222 stands before 333 in the devices file but comes after it here, because the order is that
    // of registration and 222 got in only on a retry.
    EXPECT_EQ(serials(), (std::vector<std::string>{"333", "222"}));
}

TEST_F(DeviceCommunicationTest, AFailingDeviceIsTriedAFewTimesThenWaitsForItsUnplug) {
    sim::LogCapture log;
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_, 10ms);
    backend_->setPipeMaker([](const sim::SimDevice& device) {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::base(device.serial, device.type));
        meter->setSilent(device.serial == "222");
        return meter;
    });
    auto o = options();
    // Two back-offs of at most 10 ms separate the three attempts, so the 200 ms pause further down
    // would leave room for many more if the manager did not stop.
    o.retryFirst = 5ms;
    o.retryMax = 10ms;
    start(o);
    ASSERT_TRUE(eventually([&] { return log.contains("failed 3 times; it is tried again once it is unplugged"); }))
        << log.text();
    std::this_thread::sleep_for(200ms);  // many back-offs long: no further attempt
    // The first attempt and two retries, each opening the device once.
    EXPECT_EQ(backend_->openCount("222"), 3);
    EXPECT_EQ(serials(), (std::vector<std::string>{"111"}));
    // Unplugged and plugged in again, it gets its attempts anew.
    writeDevices(R"([{"type": "617", "serial": "111"}])");
    // Without this pause the second write could replace the first before the backend looked, and
    // the device would never seem to have left.
    std::this_thread::sleep_for(100ms);  // the backend sees the unplug
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    // (a fresh entry of the simulated bus, counting its opens anew)
    EXPECT_TRUE(eventually([&] { return backend_->openCount("222") >= 1; }));
}

TEST_F(DeviceCommunicationTest, ASlowCreationHoldsUpNoOtherPlugOrUnplug) {
    writeDevices(R"([{"type": "617", "serial": "111"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_, 10ms);
    Gate gate;
    auto o = options();
    // Copied before the field is overwritten, and captured by value, so that the wrapper calls the
    // original creation and not itself.
    auto create = o.createDevice;
    std::atomic<int> calls{0};
    o.createDevice = [&, create](std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
        // Call 1 is meter 111 during the start, call 2 is 555, which is held here. Call 3, for
        // 333, does not touch the gate and so must finish while 555 still waits.
        if (++calls == 2) gate.pass();  // the second meter, plugged after the start, is slow to answer
        return create(std::move(pipe), id);
    };
    start(o);
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "555"}])");
    ASSERT_TRUE(gate.waitEntered());
    // Meanwhile another meter comes and the first one goes.
    writeDevices(R"([{"type": "617", "serial": "555"}, {"type": "617", "serial": "333"}])");
    EXPECT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"333"}; }));
    gate.open();
    // 555 was plugged in before 333 but registers after it, once its creation is let go.
    EXPECT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"333", "555"}; }));
    manager_.reset();  // before the gate its creations use
}

TEST_F(DeviceCommunicationTest, AMeterUnpluggedWhileBeingCreatedIsNotRegistered) {
    sim::LogCapture log;
    writeDevices("[]");
    backend_ = std::make_shared<SimUsbBackend>(dir_, 10ms);
    Gate gate;
    auto o = options();
    auto create = o.createDevice;
    o.createDevice = [&, create](std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
        // Identified, then slow to finish (a docking station listing its slots, say).
        auto created = create(std::move(pipe), id);
        gate.pass();
        return created;
    };
    start(o);
    writeDevices(R"([{"type": "617", "serial": "555"}])");
    ASSERT_TRUE(gate.waitEntered());
    writeDevices("[]");
    // Waiting for the node to go shows that the unplug has been handled while the creation is
    // still held. Opening the gate sooner could let the meter register before its unplug was
    // noticed.
    ASSERT_TRUE(eventually([&] { return manager_->dev_nodes().empty(); }));
    gate.open();
    // The log line marks the end of the abandoned creation; checking the empty lists before it
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return log.contains("was unplugged while it was being created"); }));
    EXPECT_TRUE(serials().empty());
    EXPECT_TRUE(afd_->addedList().empty());
    manager_.reset();  // before the gate its creations use
}

TEST_F(DeviceCommunicationTest, DefaultMethodConfigurationErrors) {
    sim::LogCapture log;
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    backend_->failSetConfiguration("111", 16);
    backend_->failSetConfiguration("222", 13);
    auto o = options();
    // Picks the default method, in which a failed configuration counts, unlike on Linux. Code 16
    // is tolerated and 111 registers; code 13 keeps 222 out of both the meters and the nodes.
    o.os = OperatingSystem::parse("freebsd");
    start(o);
    EXPECT_EQ(serials(), (std::vector<std::string>{"111"}));
    EXPECT_TRUE(log.contains("Error setting configuration for device"));
    EXPECT_EQ(manager_->dev_nodes().size(), 1u);
    // Zero takes the failure away, and the scan by hand then accepts 222 before it returns.
    backend_->failSetConfiguration("222", 0);
    manager_->update_usb_devices();
    EXPECT_EQ(serials(), (std::vector<std::string>{"111", "222"}));
}

// Of the two entries with serial 111 only one is registered. 222 is created but its loop fails to
// start, so it must show up neither among the meters nor at the downloader.
TEST_F(DeviceCommunicationTest, LoopStartFailureAndDuplicateSerialLeaveNothingHalfRegistered) {
    writeDevices(
        R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "111"}, {"type": "617", "serial": "222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    failLoopFor_ = "222";
    start();
    EXPECT_EQ(serials(), (std::vector<std::string>{"111"}));
    EXPECT_EQ(afd_->addedList(), (std::vector<std::string>{"111/KX 111"}));
}

TEST_F(DeviceCommunicationTest, RemovalIsByBusAndAddress) {
    sim::LogCapture log;
    writeDevices(R"([{"type": "617", "serial": "111"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    start();
    const UsbDeviceId id = manager_->dev_nodes().at(0);
    const UsbAttributes maker{{"ID_VENDOR_ID", "1D5C"}, {"ID_MODEL_ID", "0001"}};
    // Same address on the next bus number: a match by address alone would wrongly drop the meter
    // here.
    manager_->_on_usb_disconnect(UsbDeviceId{id.bus + 1, id.address}.node(), maker);
    EXPECT_EQ(serials(), (std::vector<std::string>{"111"}));
    // Checked before the real removal, so the line comes from the call that removed nothing.
    EXPECT_TRUE(log.contains("Disconnecting usb device "));
    manager_->_on_usb_disconnect(id.node(), maker);
    EXPECT_TRUE(serials().empty());
    EXPECT_TRUE(manager_->dev_nodes().empty());
}

TEST_F(DeviceCommunicationTest, LookupsByTextAndInteger) {
    writeDevices(R"([{"type": "617", "serial": "111"}, {"type": "617", "serial": "0222"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    start();
    auto names = [](const std::vector<std::shared_ptr<disConnectable>>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d->meterSerial().value_or("meteo"));
        return out;
    };
    // No arguments means every registered device.
    EXPECT_EQ(names(manager_->parse_devices()), (std::vector<std::string>{"111", "0222"}));
    // The answer follows the registration order, not the order asked for, and a serial named twice
    // comes back once.
    EXPECT_EQ(names(manager_->parse_devices({std::string("0222"), std::string("111"), std::string("0222")})),
              (std::vector<std::string>{"111", "0222"}));
    // An integer matches by value, so 222 finds "0222"; as text, "222" is a different serial and
    // finds nothing.
    EXPECT_EQ(names(manager_->parse_devices({222LL})), (std::vector<std::string>{"0222"}));
    EXPECT_TRUE(manager_->parse_devices({std::string("222")}).empty());
}

TEST_F(DeviceCommunicationTest, DockingStationIsKeptApartAndItsMetersFollowItsUnplug) {
    writeDevices(R"([{"type": "624", "subtype": "3", "serial": "D1"}])");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    // Plays the station's side. The USB connection passed to makeDock_ is ignored, because the USB
    // device serves only to make the station appear and vanish.
    auto link = std::make_shared<sim::SimDockLink>();
    // "0" stands for a slot without a meter, so three slots give two meters.
    link->setSlots({"123", "0", "456"});
    makeDock_ = [&](std::shared_ptr<ConnectionInterface>) {
        Dock::Options o;
        o.registry = &registry_;
        o.period = 10ms;
        // The docked connection pauses through this hook; doing nothing here keeps the poll fast.
        o.connection.sleep = [](std::chrono::milliseconds) {};
        o.makeMeter = [this](std::shared_ptr<ConnectionInterface> c, const std::string& serial) {
            auto meter = std::make_shared<TestMeter>(serial, c, registry_);
            meter->self = meter;
            return meter;
        };
        return std::make_shared<Dock>(link, 4, o);
    };
    start();
    ASSERT_EQ(manager_->docks().size(), 1u);
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"123", "456"}; }));
    // A station is reached through docks() and must not turn up among the devices a caller can
    // select.
    for (const auto& d : manager_->parse_devices()) EXPECT_EQ(dynamic_cast<Dock*>(d.get()), nullptr);
    writeDevices("[]");
    EXPECT_TRUE(eventually([&] { return serials().empty(); }));
    EXPECT_TRUE(manager_->docks().empty());
}

TEST_F(DeviceCommunicationTest, WeatherStationComesAndGoesWithItsAdapter) {
    sim::LogCapture log;
    writeDevices("[]");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    auto station = std::make_unique<sim::SimMeteoStation>();
    auto o = options();
    // Captures station by reference, so a search after the replacement below reads the new
    // station's path. findPort then keeps its own copy of that path.
    o.makeMeteo = [&] {
        MeteoOptions m;
        m.findPort = [path = station->slavePath()] { return std::optional<std::string>(path); };
        // Ties the station to bus 3, address 4, which is node 003/004. The events for 003/005
        // therefore concern another adapter and must leave it alone.
        m.adapterOf = [](const std::string&) { return std::optional<UsbDeviceId>(UsbDeviceId{3, 4}); };
        m.readTimeout = 100ms;
        m.errorPause = 10ms;
        return std::make_shared<Meteo>(m);
    };
    start(o);
    ASSERT_EQ(registry_.size(), 1u);
    // The weather station sits in the registry and in parse_devices(), but does not count as a
    // meter.
    EXPECT_TRUE(manager_->kxDevices().empty());
    EXPECT_EQ(manager_->parse_devices().size(), 1u);
    const UsbAttributes ftdi{{"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}};
    manager_->_on_usb_connect("/dev/bus/usb/003/005", ftdi);
    EXPECT_TRUE(log.contains("Trying create new meteo while one exists"));
    manager_->_on_usb_disconnect("/dev/bus/usb/003/005", ftdi);  // another adapter
    EXPECT_EQ(registry_.size(), 1u);
    // Its own line fails: the station leaves the registry on its own, and a new one may come.
    station->unplug();
    ASSERT_TRUE(eventually([&] { return registry_.size() == 0; }));
    station = std::make_unique<sim::SimMeteoStation>();
    manager_->_on_usb_connect("/dev/bus/usb/003/004", ftdi);
    EXPECT_EQ(registry_.size(), 1u);
    manager_->_on_usb_disconnect("/dev/bus/usb/003/004", ftdi);
    EXPECT_EQ(registry_.size(), 0u);
}

// The maker's closed USB library on Windows, faked.
class FakeMeterUsbLib : public MeterUsbLibDevices {
public:
    // Copies all of numbers whatever count is reported, so a test can let the two disagree.
    std::int32_t GetDevicesList(std::uint32_t* list, std::uint32_t capacity, std::int32_t* count) override {
        EXPECT_EQ(capacity, 127u);
        for (std::size_t i = 0; i < numbers.size(); ++i) list[i] = numbers[i];
        *count = reportedCount;
        return result;
    }
    std::int32_t ResetUSB(std::uint32_t) override { return 0; }
    std::shared_ptr<BulkPipe> openDevice(std::uint32_t number) override {
        opened.push_back(number);
        // The serial is the number times 100, so device 3 answers as "300" and can be traced back.
        return std::make_shared<sim::SimMeter>(sim::SimModel::base(std::to_string(number * 100), "617"));
    }
    std::vector<std::uint32_t> numbers;
    std::int32_t reportedCount = 0;
    std::int32_t result = 0;
    std::vector<std::uint32_t> opened;
};

TEST_F(DeviceCommunicationTest, WindowsScanThroughTheClosedLibrary) {
    sim::LogCapture log;
    writeDevices("[]");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    auto lib = std::make_shared<FakeMeterUsbLib>();
    // The count says 1, yet two non-zero numbers stand in the list with zeros between. Both 3 and
    // 7 must be opened, so the scan has to go by the entries and pass over the zeros.
    lib->numbers = {3, 0, 0, 0, 0, 7};
    lib->reportedCount = 1;
    auto o = options();
    o.os = OperatingSystem::of(OsKind::Windows);
    o.loadLib = [lib] { return lib; };
    start(o);
    EXPECT_TRUE(log.contains("Getting device count: 1"));
    EXPECT_EQ(lib->opened, (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(serials(), (std::vector<std::string>{"300", "700"}));
    manager_->update_usb_devices();
    EXPECT_EQ(lib->opened.size(), 2u);
    // Meter 7 leaves the library's list.
    lib->numbers = {3};
    // The node text "x" names no device: 7 is dropped because the list, read anew, no longer holds
    // it.
    manager_->_on_usb_disconnect("x", {{"ID_VENDOR_ID", "1d5c"}, {"ID_MODEL_ID", "0001"}});
    EXPECT_EQ(serials(), (std::vector<std::string>{"300"}));
    // A failing list call ends in the log and not in an exception to the caller.
    lib->result = 5;
    manager_->update_usb_devices();
    EXPECT_TRUE(log.contains("Failed to get device count, error code: 5"));
    EXPECT_TRUE(log.contains("Error in Windows USB device update: Failed to get device list with code 5"));
}

TEST_F(DeviceCommunicationTest, DarwinIdsAreDecimalAndAnotherVendorOnlyLogs) {
    sim::LogCapture log;
    writeDevices("[]");
    backend_ = std::make_shared<SimUsbBackend>(dir_);
    auto o = options();
    o.os = OperatingSystem::of(OsKind::Darwin);
    int searches = 0;
    o.makeMeteo = [&searches] {
        ++searches;
        MeteoOptions m;
        return std::make_shared<Meteo>(m);
    };
    start(o);
    // The start has already searched once, and a device of another vendor adds no search. The line
    // break in the model name must reach the log as a backslash and an n, so one device cannot
    // spread over two log lines.
    manager_->_on_usb_connect("k", {{"ID_VENDOR_ID", "1133"}, {"ID_MODEL_ID", "49948"}, {"ID_MODEL", "Key\nboard"}});
    EXPECT_EQ(searches, 1);
    EXPECT_TRUE(log.contains("USB device connected: model id -  ("));
    EXPECT_TRUE(log.contains("Key\\nboard"));
    // 1027 is hexadecimal 0403 and 24577 is 6001, the adapter ids of the weather station test,
    // given here in decimal. Read as hexadecimal they would not match, and no second search would
    // follow.
    manager_->_on_usb_connect("f", {{"ID_VENDOR_ID", "1027"}, {"ID_MODEL_ID", "24577"}});
    EXPECT_EQ(searches, 2);
}

}  // namespace
}  // namespace orva
