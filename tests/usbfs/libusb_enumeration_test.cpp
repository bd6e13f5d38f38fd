// The device manager's USB scan through the real libusb backend: enumeration by vendor ID,
// configuration, interface 0's endpoints, the kernel driver and the claimed bulk pipe, on a bus of
// simulated meters and a device of another maker.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/constants.hpp"
#include "discovery/device_communication.hpp"
#include "discovery/libusb_backend.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_meter.hpp"
#include "usbfs/usbfs_testbed.hpp"

namespace orva::usbfs {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kOtherMaker = 0x1234;

UsbfsDevicePlan deviceAt(int bus, int address, std::uint16_t vendorId = usbVendorId()) {
    UsbfsDevicePlan plan;
    plan.bus = bus;
    plan.address = address;
    plan.vendorId = vendorId;
    return plan;
}

// What the device manager registers: a meter known by the serial it told over its pipe.
class PipeMeter : public disConnectable {
public:
    explicit PipeMeter(std::string serial) : serial_(std::move(serial)) {}
    void disconnected() override { isConnected = false; }
    std::optional<std::string> meterSerial() const override { return serial_; }

private:
    std::string serial_;
};

// Asks the meter behind the pipe for its serial, as the device factory's first exchange does.
std::string serialOver(BulkPipe& pipe) {
    const std::string request = "#1,N?;";
    if (pipe.write(asBytes(request), 1000ms).status != PipeStatus::ok) throw std::runtime_error("write failed");
    std::array<std::uint8_t, 64> packet{};
    const PipeResult read = pipe.readPacket(packet, 1000ms);
    if (read.status != PipeStatus::ok) throw std::runtime_error("read failed");
    const std::string reply = latin1(std::span(packet).first(read.transferred));
    return reply.substr(4, reply.size() - 5);
}

class LibusbEnumeration : public ::testing::Test {
protected:
    UsbfsDevice& plug(const UsbfsDevicePlan& plan, const std::string& serial) {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::base(serial));
        return bed_.plug(plan, meter);
    }

    // One scan at start, on this thread; failed devices are not tried again during the test.
    void startManager(const OperatingSystem& os = OperatingSystem::of(OsKind::Linux)) {
        DeviceCommunicationOptions options;
        options.backend = std::make_shared<LibusbBackend>();
        options.os = os;
        options.vendorId = usbVendorId();
        options.registry = &registry_;
        options.firstScanOnThread = false;
        options.retryFirst = std::chrono::hours(1);
        options.createDevice = [this](std::shared_ptr<BulkPipe> pipe, const UsbDeviceId& id) {
            auto meter = std::make_shared<PipeMeter>(serialOver(*pipe));
            std::lock_guard lock(mutex_);
            created_[id] = *meter->meterSerial();
            pipes_.push_back(std::move(pipe));
            return NewDevice{meter, nullptr};
        };
        manager_ = std::make_unique<DeviceCommunication>(std::move(options));
    }

    std::map<UsbDeviceId, std::string> created() {
        std::lock_guard lock(mutex_);
        return created_;
    }

    void TearDown() override {
        manager_.reset();
        pipes_.clear();
        registry_.clear();
    }

    sim::LogCapture log_;
    UsbfsTestbed bed_;
    ConnectedDevices registry_;
    std::mutex mutex_;
    std::map<UsbDeviceId, std::string> created_;
    std::vector<std::shared_ptr<BulkPipe>> pipes_;
    std::unique_ptr<DeviceCommunication> manager_;
};

TEST_F(LibusbEnumeration, OnlyTheMetersAreOpenedAndKeepTheirBusAndAddress) {
    // The same address on two buses: two meters.
    UsbfsDevice& first = plug(deviceAt(1, 4), "11111");
    UsbfsDevice& second = plug(deviceAt(2, 4), "22222");
    UsbfsDevice& foreign = plug(deviceAt(1, 5, kOtherMaker), "99999");
    startManager();

    EXPECT_EQ(created(), (std::map<UsbDeviceId, std::string>{{{1, 4}, "11111"}, {{2, 4}, "22222"}}));
    auto nodes = manager_->dev_nodes();
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<UsbDeviceId>{{1, 4}, {2, 4}}));
    EXPECT_EQ(registry_.size(), 2u);
    EXPECT_TRUE(registry_.contains(SerialKey{std::string("11111")}));
    EXPECT_TRUE(registry_.contains(SerialKey{std::string("22222")}));
    EXPECT_TRUE(log_.contains("Detected 2 devices"));

    EXPECT_EQ(foreign.opens(), 0);
    for (UsbfsDevice* meter : {&first, &second}) {
        EXPECT_GE(meter->opens(), 1) << meter->plan().node();
        EXPECT_TRUE(meter->interfaceClaimed()) << meter->plan().node();
    }

    // A second scan hands over nothing new and opens nothing.
    const int opensBefore = first.opens() + second.opens();
    manager_->update_usb_devices();
    EXPECT_EQ(created().size(), 2u);
    EXPECT_EQ(first.opens() + second.opens(), opensBefore);
}

TEST_F(LibusbEnumeration, AMeterWhoseConfigurationFailsIsSkippedWithItsLogLine) {
    plug(deviceAt(1, 4), "11111");
    UsbfsDevicePlan refusing = deviceAt(1, 6);
    refusing.configured = false;
    refusing.refusesConfiguration = true;
    UsbfsDevice& unconfigured = plug(refusing, "66666");
    startManager();

    EXPECT_EQ(created(), (std::map<UsbDeviceId, std::string>{{{1, 4}, "11111"}}));
    // Linux lets the configuration error pass; the missing active configuration ends the device.
    EXPECT_EQ(log_.count("Error initializing device 1/6: USB active configuration 1/6: LIBUSB_ERROR_NOT_FOUND"), 1u)
        << log_.text();
    EXPECT_FALSE(unconfigured.interfaceClaimed());
    EXPECT_EQ(manager_->dev_nodes(), (std::vector<UsbDeviceId>{{1, 4}}));
}

TEST_F(LibusbEnumeration, TheDefaultScanDetachesAKernelDriverAndSkipsARefusedConfiguration) {
    UsbfsDevicePlan held = deviceAt(1, 7);
    held.kernelDriver = "usb_serial_generic";
    UsbfsDevice& driverHeld = plug(held, "77777");
    UsbfsDevicePlan refusing = deviceAt(1, 8);
    refusing.refusesConfiguration = true;
    UsbfsDevice& refused = plug(refusing, "88888");
    // The default method is the one of macOS and other systems; only on macOS does it detach.
    startManager(OperatingSystem::of(OsKind::Darwin));

    EXPECT_EQ(created(), (std::map<UsbDeviceId, std::string>{{{1, 7}, "77777"}}));
    EXPECT_TRUE(log_.contains("Detaching kernel driver from device 7"));
    EXPECT_EQ(driverHeld.kernelDriver(), "");
    EXPECT_TRUE(driverHeld.interfaceClaimed());
    EXPECT_EQ(log_.count("Error setting configuration for device 8: USB set configuration 1/8: LIBUSB_ERROR_OTHER"), 1u)
        << log_.text();
    EXPECT_FALSE(refused.interfaceClaimed());
    EXPECT_EQ(manager_->dev_nodes(), (std::vector<UsbDeviceId>{{1, 7}}));
}

}  // namespace
}  // namespace orva::usbfs
