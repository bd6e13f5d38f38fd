// Bulk transfers through the real libusb path (LibusbBackend's pipe, UnixEncpoint, UsbConnection
// and the command set) to a simulated meter behind a faked usbfs node, URB by URB.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "core/constants.hpp"
#include "discovery/libusb_backend.hpp"
#include "link/connection_helper.hpp"
#include "link/end_point.hpp"
#include "link/exceptions.hpp"
#include "link/usb_connection.hpp"
#include "sim/sim_meter.hpp"
#include "usbfs/usbfs_testbed.hpp"

namespace orva::usbfs {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kOut = 0x01;
constexpr std::uint8_t kIn = 0x81;

UrbRecord out(const std::string& command) { return {kOut, static_cast<int>(command.size()), 0, toBytes(command)}; }
UrbRecord in(const Bytes& packet, int status = 0) { return {kIn, 64, status, packet}; }
UrbRecord in(const std::string& packet) { return in(toBytes(packet)); }

// The IN URBs that carry `reply` when the meter sends it in 64-byte packets.
std::vector<UrbRecord> packets(const Bytes& reply) {
    std::vector<UrbRecord> urbs;
    for (std::size_t at = 0; at < reply.size(); at += 64)
        urbs.push_back(in(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + 64)))));
    return urbs;
}

// The probe after a full packet waits 1 ms. On a busy machine libusb can run that time-out before
// it reaps the zero-length packet that already came; the endpoint then asks once more, and that
// URB is discarded when its 3000 ms are up. Such retries are dropped from the record.
std::vector<UrbRecord> withoutProbeRetries(std::vector<UrbRecord> urbs) {
    const UrbRecord zeroLength = in(Bytes{});
    const UrbRecord discarded = in(Bytes{}, -ENOENT);
    for (std::size_t i = 1; i < urbs.size(); ++i)
        if (urbs[i - 1] == zeroLength && urbs[i] == discarded)
            urbs.erase(urbs.begin() + static_cast<std::ptrdiff_t>(i));
    return urbs;
}

std::string padded(std::string head, std::size_t size) {
    head.insert(head.size() - 1, size - head.size(), '0');
    return head;
}

class LibusbTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        meter_ = std::make_shared<sim::SimMeter>(sim::SimModel::base("12345"));
        UsbfsDevicePlan plan;
        plan.bus = 1;
        plan.address = 4;
        plan.vendorId = usbVendorId();
        node_ = &bed_.plug(plan, meter_);
        backend_ = std::make_shared<LibusbBackend>();
        pipe_ = backend_->openPipe({1, 4}, kOut, kIn);
        endpoint_ = std::make_shared<UnixEncpoint>(pipe_, 4);
    }
    void TearDown() override { EXPECT_TRUE(node_->unknownRequests().empty()); }

    // The connection as the device manager makes it. The meter still holds a full packet of an
    // earlier reply: the drain reads it and its zero-length packet, so no time-out is waited out.
    std::shared_ptr<UsbConnection> connect() {
        meter_->injectJunk(Bytes(64, 'j'));
        auto connection = std::make_shared<UsbConnection>(pipe_, endpoint_, endpoint_, 4);
        EXPECT_EQ(node_->urbs(), (std::vector<UrbRecord>{in(Bytes(64, 'j')), in(Bytes{})}));
        node_->clearUrbs();
        return connection;
    }

    UsbfsTestbed bed_;
    std::shared_ptr<sim::SimMeter> meter_;
    UsbfsDevice* node_ = nullptr;
    std::shared_ptr<LibusbBackend> backend_;
    std::shared_ptr<BulkPipe> pipe_;
    std::shared_ptr<UnixEncpoint> endpoint_;
};

TEST_F(LibusbTransfers, APollIsOneOutUrbPerCommandAndItsReplyIn64BytePackets) {
    const std::string results = padded("#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,g0,G0;", 64);
    const std::string averaged = padded("#2,a,1,M44.0,R49.0,P59.0,N,S1,U0,Y0,Z0;", 100);
    // "#3;", the marker, the count of bytes that follow, then the bands as 16-bit numbers.
    Bytes spectrum = toBytes("#3;");
    spectrum.insert(spectrum.end(), {0x01, 80, 0});
    for (int i = 0; i < 40; ++i) spectrum.insert(spectrum.end(), {static_cast<std::uint8_t>(i), 1});
    meter_->setAnswer("#1,S?;", "#1,S1;");
    meter_->setRawAnswer("#3,A?;", spectrum);
    meter_->setAnswer("#1,M?;", "#1,M3;");
    meter_->setAnswer("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", results);
    meter_->setAnswer("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", averaged);
    meter_->setAnswer("#1;", "#1,D10m,M3,W1.02;");

    connectionHelper commands(connect());
    ASSERT_EQ(commands.serial(), std::optional<std::string>("12345"));
    node_->clearUrbs();

    EXPECT_EQ(commands.get_status(), std::optional<std::string>("1"));
    const auto bands = commands.read_spectrum();
    ASSERT_TRUE(bands);
    EXPECT_EQ(bands->values.size(), 40u);
    EXPECT_EQ(commands.getSpectrumType(), std::optional<std::string>("3"));
    EXPECT_EQ(commands.getValues(), results);
    EXPECT_EQ(commands.getAveragedValues(), averaged);
    EXPECT_EQ(commands.getGeneralValues(), std::optional<std::string>("#1,D10m,M3,W1.02;"));

    std::vector<UrbRecord> expected{out("#1,S?;"), in("#1,S1;"), out("#3,A?;")};
    for (const auto& urb : packets(spectrum)) expected.push_back(urb);
    expected.insert(expected.end(), {out("#1,M?;"), in("#1,M3;"), out("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;")});
    // A reply that ends on a full packet: the meter follows it with a zero-length packet.
    expected.insert(expected.end(), {in(results), in(Bytes{})});
    expected.push_back(out("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;"));
    for (const auto& urb : packets(toBytes(averaged))) expected.push_back(urb);
    expected.insert(expected.end(), {out("#1;"), in("#1,D10m,M3,W1.02;")});
    EXPECT_EQ(withoutProbeRetries(node_->urbs()), expected);
}

TEST_F(LibusbTransfers, AShortWriteIsAnErrorAndNoCommand) {
    meter_->shortWriteOnce();
    try {
        endpoint_->write(asBytes("#1,N?;"));
        FAIL() << "a cut command looked sent";
    } catch (const TransportError& e) {
        EXPECT_STREQ(e.what(), "USB write sent 3 of 6 bytes");
    }
    EXPECT_EQ(node_->urbs(), (std::vector<UrbRecord>{{kOut, 6, 0, toBytes("#1,")}}));
}

TEST_F(LibusbTransfers, ALateReplyFillsTheWaitingUrb) {
    meter_->delayNextReply(30);
    endpoint_->write(asBytes("#1,N?;"));
    EXPECT_EQ(latin1(endpoint_->read(64, 2000)), "#1,N12345;");
    EXPECT_EQ(node_->urbs(), (std::vector<UrbRecord>{out("#1,N?;"), in("#1,N12345;")}));
}

TEST_F(LibusbTransfers, ASilentMeterRunsIntoLibusbsTimeOutAndTheEndpointsRetry) {
    meter_->setSilent(true);
    endpoint_->write(asBytes("#1,N?;"));
    std::array<std::uint8_t, 64> buffer{};
    auto start = std::chrono::steady_clock::now();
    const PipeResult once = pipe_->readPacket(buffer, 50ms);
    EXPECT_EQ(once.status, PipeStatus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // The endpoint tries once more for 3000 ms before the time-out reaches its caller.
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(endpoint_->read(64, 100), TransportTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3100ms);
    // libusb discarded each waiting URB when its time ran out.
    const UrbRecord discarded = in(Bytes{}, -ENOENT);
    EXPECT_EQ(node_->urbs(), (std::vector<UrbRecord>{out("#1,N?;"), discarded, discarded, discarded}));
}

TEST_F(LibusbTransfers, AnUnplugMidReplyIsDisconnected) {
    const std::string averaged = padded("#2,a,1,M44.0,R49.0,P59.0,N,S1,U0,Y0,Z0;", 100);
    meter_->setAnswer("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", averaged);
    connectionHelper commands(connect());
    node_->clearUrbs();

    meter_->unplugAfterPackets(1);
    EXPECT_THROW(commands.getAveragedValues(), Disconnected);
    EXPECT_TRUE(node_->unplugged());
    EXPECT_EQ(node_->urbs(), (std::vector<UrbRecord>{out("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;"), in(averaged.substr(0, 64)),
                                                     in(Bytes{}, -ESHUTDOWN)}));
    // The transaction is free again, and the meter stays gone.
    EXPECT_THROW(commands.get_status(), Disconnected);
}

// Meters keep their pipes after the device manager and its backend have gone, as at exit.
TEST_F(LibusbTransfers, APipeWorksAndClosesAfterItsBackendHasGone) {
    backend_.reset();
    endpoint_->write(asBytes("#1,N?;"));
    EXPECT_EQ(latin1(endpoint_->read(64, 1000)), "#1,N12345;");
    EXPECT_TRUE(node_->interfaceClaimed());
    endpoint_.reset();
    pipe_.reset();
    EXPECT_FALSE(node_->interfaceClaimed());
}

}  // namespace
}  // namespace orva::usbfs
