// Hot-plug through the real udev monitor and the real libusb backend: the device manager as the
// service sets it up, on a bus where a simulated meter is plugged in and pulled out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/constants.hpp"
#include "device/device_info.hpp"
#include "discovery/device_communication_setup.hpp"
#include "discovery/libusb_backend.hpp"
#include "measurement/last_value_container.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_store_sink.hpp"
#include "support/files.hpp"
#include "usbfs/usbfs_testbed.hpp"

namespace orva::usbfs {
namespace {

using namespace std::chrono_literals;

UsbfsDevicePlan deviceAt(int bus, int address, std::uint16_t vendorId = usbVendorId()) {
    UsbfsDevicePlan plan;
    plan.bus = bus;
    plan.address = address;
    plan.vendorId = vendorId;
    return plan;
}

// The vendor ID as udev gives it: four lower-case hexadecimal digits.
std::string vendorText() {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", usbVendorId());
    return text;
}

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The service's libusb backend, whose connect events wait until libusb lists the new device.
// umockdev hands a uevent to its listeners one after the other, so the service's monitor can hear
// of a device before libusb's own monitor has; udev's broadcast reaches both at once.
class LibusbAfterUdev : public UsbBackend {
public:
    std::vector<UsbDeviceEntry> enumerate(std::uint16_t vendorId) override { return real_.enumerate(vendorId); }
    void setConfiguration(const UsbDeviceId& id) override { real_.setConfiguration(id); }
    std::vector<std::uint8_t> interfaceZeroEndpoints(const UsbDeviceId& id) override {
        return real_.interfaceZeroEndpoints(id);
    }
    std::shared_ptr<BulkPipe> openPipe(const UsbDeviceId& id, std::uint8_t out, std::uint8_t in) override {
        return real_.openPipe(id, out, in);
    }
    void startHotplug(HotplugHandler connect, HotplugHandler disconnect) override {
        real_.startHotplug(
            [this, connect = std::move(connect)](const std::string& node, const UsbAttributes& info) {
                waitListed(node, info);
                connect(node, info);
            },
            std::move(disconnect));
    }
    void stopHotplug() override { real_.stopHotplug(); }

private:
    void waitListed(const std::string& node, const UsbAttributes& info) {
        const auto id = UsbDeviceId::fromNode(node);
        const auto vendor = info.find("ID_VENDOR_ID");
        if (!id || vendor == info.end()) return;
        const auto vendorId = static_cast<std::uint16_t>(std::stoul(vendor->second, nullptr, 16));
        waitFor(
            [&] {
                const auto listed = real_.enumerate(vendorId);
                return std::any_of(listed.begin(), listed.end(), [&](const UsbDeviceEntry& e) { return e.id == *id; });
            },
            1s);
    }

    LibusbBackend real_;
};

class UdevHotplug : public ::testing::Test {
protected:
    void SetUp() override {
        LastValueContainer::Options storeOptions;
        storeOptions.databasePath = folder_ / "buffer.db";
        store_ = std::make_unique<LastValueContainer>(storeOptions);
        sink_ = std::make_shared<sim::StoreSink>(*store_);
        names_.set("617", "1", "KX17");

        DevicesManagerSetup setup;
        setup.backend = std::make_shared<LibusbAfterUdev>();
        setup.vendorId = usbVendorId();
        setup.environment.sink = sink_;
        setup.environment.registry = &registry_;
        setup.environment.subtypeMap = &names_;
        setup.environment.sleep = [](std::chrono::milliseconds) {};
        manager_ = std::make_unique<DeviceCommunication>(devicesManagerOptions(setup));
        manager_->waitFirstScan();
    }
    void TearDown() override {
        manager_.reset();
        registry_.clear();
        store_->shutdown();
    }

    test::TempDir folder_{"orva-usbfs-hotplug"};
    sim::LogCapture log_;
    UsbfsTestbed bed_;
    std::unique_ptr<LastValueContainer> store_;
    std::shared_ptr<sim::StoreSink> sink_;
    SubtypeMap names_;
    ConnectedDevices registry_;
    std::unique_ptr<DeviceCommunication> manager_;
};

TEST_F(UdevHotplug, APluggedMeterIsFoundAndPolledAndAnUnpluggedOneIsGone) {
    EXPECT_TRUE(registeredMeters(*manager_).empty());
    auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("12345"));
    UsbfsDevice& node = bed_.plug(deviceAt(1, 9), meter);

    // The connection's first drain waits out the idle meter (1 s, then 3 s) before the type read.
    ASSERT_TRUE(waitFor([&] { return sink_->polls() >= 1; }, 30s)) << log_.text();
    const auto meters = registeredMeters(*manager_);
    ASSERT_EQ(meters.size(), 1u);
    const auto device = meters[0];
    EXPECT_EQ(device->serial, "12345");
    EXPECT_EQ(device->info().name, "KX17");
    EXPECT_TRUE(device->loopRunning());
    EXPECT_EQ(manager_->dev_nodes(), (std::vector<UsbDeviceId>{{1, 9}}));
    EXPECT_TRUE(
        log_.contains("USB device connected: model id -  ({'ID_MODEL': 'USB_Device_0001', "
                      "'ID_MODEL_ID': '0001', 'ID_VENDOR_ID': '" +
                      vendorText() + "'})"))
        << log_.text();

    // A device of another maker is only logged.
    UsbfsDevice& foreign = bed_.plug(deviceAt(1, 10, 0x1234), std::make_shared<sim::SimMeter>());
    ASSERT_TRUE(waitFor([&] { return log_.contains("'ID_VENDOR_ID': '1234'"); }, 5s));
    EXPECT_EQ(foreign.opens(), 0);

    bed_.unplug(node);
    ASSERT_TRUE(waitFor([&] { return registry_.size() == 0; }, 10s));
    EXPECT_TRUE(device->joinLoop(5s));
    EXPECT_FALSE(device->loopRunning());
    // Only the removal handler takes the node out of the known ones.
    ASSERT_TRUE(waitFor([&] { return manager_->dev_nodes().empty(); }, 5s)) << log_.text();
    EXPECT_TRUE(log_.contains("USB device disconnected: model id - ("));
    ASSERT_TRUE(store_->waitIdle(5s));
    const auto latest = store_->find("12345");
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->disconnected);
}

}  // namespace
}  // namespace orva::usbfs
