// Framing of one exchange over a bulk pipe, the transaction lock, the adapters and the drain.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "link/end_point.hpp"
#include "link/exceptions.hpp"
#include "link/logging_connection.hpp"
#include "link/usb_connection.hpp"
#include "link/windows_meter_usb_lib_device.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"

namespace orva {
namespace {

// A pipe that plays back scripted read results and records every write.
class ScriptedPipe : public BulkPipe {
public:
    // What one readPacket call returns. The data is copied without a size check, so it must not be
    // longer than the reader's buffer.
    struct Step {
        PipeStatus status = PipeStatus::ok;
        std::string data;
    };
    // Used up front to back, one step per read. Once the queue is empty each read times out, so a
    // script ends in silence without an explicit step.
    std::deque<Step> reads;
    std::vector<std::string> writes;
    // One entry per readPacket call, whatever it returned, so the size doubles as a count of
    // reads.
    std::vector<long long> readTimeouts;
    bool alwaysData = false;
    // While set, the answer to each write in place of full acceptance. The chunk is recorded all
    // the same, so writes also holds the refused ones.
    std::optional<PipeResult> writeResult;

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds) override {
        writes.push_back(latin1(data));
        if (writeResult) return *writeResult;
        return {PipeStatus::ok, data.size()};
    }
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        readTimeouts.push_back(timeout.count());
        if (alwaysData) {
            std::fill(buffer.begin(), buffer.end(), 'x');
            return {PipeStatus::ok, buffer.size()};
        }
        if (reads.empty()) return {PipeStatus::timeout, 0};
        Step s = reads.front();
        reads.pop_front();
        std::copy(s.data.begin(), s.data.end(), buffer.begin());
        return {s.status, s.data.size()};
    }
};

ScriptedPipe::Step pkt(std::string d) { return {PipeStatus::ok, std::move(d)}; }
ScriptedPipe::Step tmo() { return {PipeStatus::timeout, ""}; }
ScriptedPipe::Step gone() { return {PipeStatus::noDevice, ""}; }

std::shared_ptr<UsbConnection> over(const std::shared_ptr<ScriptedPipe>& pipe) {
    auto ep = std::make_shared<UnixEncpoint>(pipe);
    return std::make_shared<UsbConnection>(pipe, ep, ep, 0, std::chrono::milliseconds(0));
}

// Exactly one full packet of 64 bytes: 63 fillers and a last byte that decides whether the text
// seems complete (';') or cut.
std::string full64(char last) { return std::string(63, 'a') + last; }

// The checks run in a fixed order: disconnected wins, then a non-null error, and only when neither
// is set is expected compared. A row for a successful reply must therefore leave error null.
struct FramingCase {
    const char* name;
    std::vector<ScriptedPipe::Step> packets;
    std::string expected;  // the reply, when it succeeds
    const char* error;     // else the error text ("" for Disconnected)
    bool disconnected = false;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReplyEndsWhereTheMeterStops) {
    const auto& c = GetParam();
    auto pipe = std::make_shared<ScriptedPipe>();
    auto conn = over(pipe);  // drains: the script starts after it
    pipe->reads.assign(c.packets.begin(), c.packets.end());
    if (c.disconnected) {
        EXPECT_THROW(conn->read_single("#1,N?;"), Disconnected);
    } else if (c.error) {
        try {
            conn->read_single("#1,N?;");
            ADD_FAILURE() << "no error";
        } catch (const MeterError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    } else {
        EXPECT_EQ(latin1(conn->read_single("#1,N?;")), c.expected);
    }
    // Whatever happened, the transaction is free again.
    pipe->reads = {pkt("#1,N1;")};
    EXPECT_EQ(latin1(conn->read_single("#1,N?;")), "#1,N1;");
}

// A packet under 64 bytes ends the reply; a full one asks for another read, so full_then_more
// gives 64 + 10 = 74 bytes. After a full packet, silence ends the reply with what has come, but a
// vanished device throws. Before the first data, one time-out or one zero-length packet is
// forgiven and a second is an error. The lambda turns name into the test's suffix, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packets, Framing,
    ::testing::Values(
        FramingCase{"short", {pkt("#1,N12345;")}, "#1,N12345;", nullptr},
        FramingCase{"full_then_zlp", {pkt(full64(';')), pkt("")}, full64(';'), nullptr},
        FramingCase{"full_then_more", {pkt(full64('a')), pkt("0123456789")}, full64('a') + "0123456789", nullptr},
        FramingCase{"probe_brings_short", {pkt(full64(';')), pkt("12345")}, full64(';') + "12345", nullptr},
        FramingCase{
            "probe_brings_full", {pkt(full64(';')), pkt(full64('b')), pkt("")}, full64(';') + full64('b'), nullptr},
        FramingCase{"zlp_first_then_reply", {pkt(""), pkt("#1,N1;")}, "#1,N1;", nullptr},
        FramingCase{"two_zlp", {pkt(""), pkt("")}, "", "no readsingle data"},
        // A complete reply that fills its last packet is not lost when the meter sends no ZLP.
        FramingCase{"full_then_silence", {pkt(full64(';'))}, full64(';'), nullptr},
        FramingCase{"full_no_semicolon_then_silence", {pkt(full64('a'))}, full64('a'), nullptr},
        FramingCase{"retry_brings_reply", {tmo(), pkt("#1,N7;")}, "#1,N7;", nullptr},
        FramingCase{"silent", {tmo(), tmo()}, "", "Operation timed out"},
        FramingCase{"gone", {gone()}, "", nullptr, true},
        FramingCase{"gone_on_retry", {tmo(), gone()}, "", nullptr, true},
        FramingCase{"gone_mid_reply", {pkt(full64('a')), gone()}, "", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 150 bytes must leave as 64 + 64 + 22 and 128 as 64 + 64, while an empty string must be accepted
// without an error.
TEST(UsbConnection, SlicesWritesAndRefusesCutOnes) {
    auto pipe = std::make_shared<ScriptedPipe>();
    auto conn = over(pipe);
    conn->begin_transaction();
    conn->write(std::string(150, 'c'));
    conn->write(std::string(128, 'd'));
    conn->write(std::string());
    // The pipe reports success but takes 10 of 20 bytes: the short count alone has to fail the
    // write, since the meter would get a cut command.
    pipe->writeResult = PipeResult{PipeStatus::ok, 10};
    EXPECT_THROW(conn->write(std::string(20, 'e')), TransportError);
    pipe->writeResult = PipeResult{PipeStatus::noDevice, 0};
    EXPECT_THROW(conn->write(std::string("#1;")), Disconnected);
    conn->end_transaction();
    ASSERT_GE(pipe->writes.size(), 5u);
    EXPECT_EQ(pipe->writes[0].size(), 64u);
    EXPECT_EQ(pipe->writes[1].size(), 64u);
    EXPECT_EQ(pipe->writes[2].size(), 22u);
    EXPECT_EQ(pipe->writes[3].size(), 64u);
    EXPECT_EQ(pipe->writes[4].size(), 64u);
}

TEST(UsbConnection, RawOperationsNeedTheTransaction) {
    sim::LogCapture log;
    auto pipe = std::make_shared<ScriptedPipe>();
    auto conn = over(pipe);
    EXPECT_THROW(conn->write(std::string("#1;")), MeterError);
    EXPECT_THROW(conn->read(), MeterError);
    EXPECT_TRUE(log.contains("ERROR - write without begin_transaction"));
    EXPECT_TRUE(log.contains("ERROR - read without begin_transaction"));
    // The smallest concrete connection, there to run the base constructor with a bufferSize of 0.
    // Its using line keeps the base's other write overloads visible, which the override would
    // hide.
    struct Zero : ConnectionInterface {
        Zero() : ConnectionInterface(1000, 0) {}
        using ConnectionInterface::write;
        void write(std::span<const std::uint8_t>, int, bool) override {}
        Bytes read(int) override { return {}; }
        void begin_transaction() override {}
        void end_transaction() override {}
        void clear_queue() override {}
    };
    try {
        Zero z;
        ADD_FAILURE();
    } catch (const MeterError& e) {
        EXPECT_EQ(std::string(e.what()), "bufferSize must be positive");
    }
}

// The junk is in the meter before the connection exists; if creation left it there, it would be
// read as the answer to the first command.
TEST(UsbConnection, DrainsAtCreationAndStopsOnAMeterThatNeverStops) {
    auto meter = std::make_shared<sim::SimMeter>();
    meter->injectJunk(toBytes("#2,stale reply;"));
    auto conn = sim::connectionTo(meter);
    EXPECT_EQ(conn->read_singleStr("#1,N?;"), "#1,N12345;");

    auto chatty = std::make_shared<ScriptedPipe>();
    chatty->alwaysData = true;
    auto ep = std::make_shared<UnixEncpoint>(chatty);
    // Since this pipe never times out, the drain can end only through its byte limit; without one
    // the constructor would hang the test.
    UsbConnection bounded(chatty, ep, ep, 0, std::chrono::milliseconds(0));  // returns
    EXPECT_LE(chatty->readTimeouts.size(), UsbConnection::kDrainMaxBytes / 64 + 1);
}

// Both threads share one connection and each expects a different answer, so a reply handed to the
// wrong thread shows as a mismatch. The pause is measured at the meter, between successive
// commands from either thread.
TEST(UsbConnection, TwoThreadsNeverInterleaveAndKeepThePause) {
    auto meter = std::make_shared<sim::SimMeter>();
    auto conn = sim::connectionTo(meter, std::chrono::milliseconds(4));
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> starts;
    meter->setCommandHook([&](const std::string&) {
        std::lock_guard lock(m);
        starts.push_back(std::chrono::steady_clock::now());
    });
    std::atomic<int> wrong{0};
    auto worker = [&](const char* cmd, const std::string& expect) {
        for (int i = 0; i < 20; ++i) {
            if (conn->read_singleStr(cmd) != expect) ++wrong;
        }
    };
    std::thread a(worker, "#1,N?;", "#1,N12345;");
    std::thread b(worker, "#1,U?;", "#1,U657;");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(starts.size(), 40u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(4));
    }
}

// A reply is matched to its command by group: "#2" for a "#1" command is refused, while "#1,M3;"
// for "#1,D?;" is accepted though the item differs.
TEST(ReadSingleStr, RefusesForeignAndUndecodableReplies) {
    sim::LogCapture log;
    auto meter = std::make_shared<sim::SimMeter>();
    auto logged = std::make_shared<LoggingConnection>(sim::connectionTo(meter), "12345", "657");
    meter->setAnswer("#1,S?;", "#2,M1;");
    try {
        logged->read_singleStr("#1,S?;");
        ADD_FAILURE();
    } catch (const MeterError& e) {
        EXPECT_EQ(e.message(), "reading single");
        EXPECT_EQ(e.cause(), "checkResponse failed");
    }
    EXPECT_EQ(log.count("WARNING - clearing queue"), 2u);
    // 0xFF is outside ASCII and never valid in UTF-8; the read must throw and not return a garbled
    // string.
    meter->setRawAnswer("#1,W?;", Bytes{'#', '1', 0xFF, ';'});
    EXPECT_THROW(logged->read_singleStr("#1,W?;"), MeterError);
    // Same group, other item: accepted whole.
    meter->setAnswer("#1,D?;", "#1,M3;");
    EXPECT_EQ(logged->read_singleStr("#1,D?;"), "#1,M3;");
    meter->unplug();
    EXPECT_THROW(logged->read_singleStr("#1,N?;"), Disconnected);
}

// --- the Windows transport over a scripted library ---

class ScriptedLib : public MeterUsbLib {
public:
    // One result is used per call, and an empty queue means 0, which is success. The extended
    // codes move on only when GetExtendedError is called, so a test scripts one for each failure.
    std::deque<int> writeResults, readResults, extended;
    std::vector<int> readSizes, readTimeouts;
    int writes = 0;
    std::string reply = "#1,N5;";
    int WriteData(const unsigned char*, int, int) override {
        ++writes;
        int r = writeResults.empty() ? 0 : writeResults.front();
        if (!writeResults.empty()) writeResults.pop_front();
        return r;
    }
    int ReadData(unsigned char* buffer, int size, int* count, int timeoutMs, int) override {
        readSizes.push_back(size);
        readTimeouts.push_back(timeoutMs);
        int r = readResults.empty() ? 0 : readResults.front();
        if (!readResults.empty()) readResults.pop_front();
        if (r == 0) {
            std::copy(reply.begin(), reply.end(), buffer);
            *count = static_cast<int>(reply.size());
        }
        return r;
    }
    int GetExtendedError() override {
        int r = extended.empty() ? 0 : extended.front();
        if (!extended.empty()) extended.pop_front();
        return r;
    }
};

TEST(WindowsTransport, WritesOnceAndMapsTheGoneCode) {
    sim::LogCapture log;
    auto lib = std::make_shared<ScriptedLib>();
    auto dev = std::make_shared<WindowsMeterUsbLibDevice>(lib, 9);
    EXPECT_EQ(dev->write(asBytes("#1,N?;")), 6);

    // The plain code 5 says only that the write failed; the extended code decides that it is a
    // lost device.
    lib->writeResults = {5};
    lib->extended = {MeterUsbLib::kDeviceGone};
    EXPECT_THROW(dev->write(asBytes("#1;")), Disconnected);
    EXPECT_EQ(lib->writes, 2);

    // A failed write is never repeated: it may have gone out in part.
    lib->writeResults = {7};
    // The two codes go different ways: 7, the plain result, into the exception, and 12, the
    // extended one, into the log with the device number.
    lib->extended = {12};
    try {
        dev->write(asBytes("#D,e,A.KXL;"));
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(std::string(e.what()), "Write failed with error code: 7");
    }
    EXPECT_EQ(lib->writes, 3);
    EXPECT_TRUE(log.contains("Write failed with error code: 12 on dev number 9"));
}

TEST(WindowsTransport, ReadsRetryOnceAndReportTheSecondFailure) {
    sim::LogCapture log;
    auto lib = std::make_shared<ScriptedLib>();
    auto dev = std::make_shared<WindowsMeterUsbLibDevice>(lib, 3);
    WindowsUSBEndpoint ep(dev, false);
    EXPECT_EQ(ep.get_buffer_size(), std::optional<std::size_t>(33554432));
    // 64 bytes are asked for, yet the library is offered the full 33554432 (32 * 1024 * 1024); the
    // time-out is passed on as given.
    EXPECT_EQ(latin1(dev->read(64, 500)), "#1,N5;");
    EXPECT_EQ(lib->readSizes.back(), 33554432);
    EXPECT_EQ(lib->readTimeouts.back(), 500);

    // The first try fails and the second succeeds: the caller sees only the reply, and the log
    // stays free of the failure.
    lib->readResults = {1, 0};
    lib->extended = {4};
    EXPECT_EQ(latin1(dev->read()), "#1,N5;");
    EXPECT_FALSE(log.contains("Read failed"));

    // Both tries fail, and only the second is reported: its plain code 2 in the exception, its
    // extended code 8 in the log.
    lib->readResults = {1, 2};
    lib->extended = {4, 8};
    try {
        dev->read();
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(std::string(e.what()), "Read failed with error code: 2");
    }
    EXPECT_TRUE(log.contains("Read failed with error code: 8 on dev number 3"));

    lib->readResults = {1, 1};
    lib->extended = {4, MeterUsbLib::kDeviceGone};
    EXPECT_THROW(dev->read(), Disconnected);

    // Over the whole connection: one call per command, one read per reply.
    lib->reply = "";
    auto ep2 = std::make_shared<WindowsUSBEndpoint>(dev, true);
    UsbConnection conn(dev, ep2, ep2, 3, std::chrono::milliseconds(0));
    // Set only after the connection is built: reply comes again on each read, so the drain at
    // creation would find no end to it.
    lib->reply = "#1,N77;";
    EXPECT_EQ(conn.bufferSize(), 33554432);
    EXPECT_EQ(conn.read_singleStr("#1,N?;"), "#1,N77;");
}

}  // namespace
}  // namespace orva
