// The transfer engine over a simulated meter behind a real USB connection: chunk sizes and
// positions, odd positions, failures, recordings that grow, and receivers that leave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "autodownload/downloader.hpp"
#include "files/file_errors.hpp"
#include "files/folder_parser.hpp"
#include "link/logging_connection.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter_files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// A step the test changes while a transfer runs.
class SettableStep : public DownloadStep {
public:
    explicit SettableStep(std::int64_t step) : step_(step) {}
    std::int64_t getStepSize(const std::string&) const override { return step_.load(); }
    void set(std::int64_t step) { step_ = step; }

private:
    std::atomic<std::int64_t> step_;
};

// Counts the registrations of its transfers.
class CountingGate : public OpenTransferGate {
public:
    Ticket add_task(Priority p) override {
        ++open;
        return OpenTransferGate::add_task(p);
    }
    void finish_task(const Ticket&) override { --open; }
    std::atomic<int> open{0};
};

struct Outcome {
    std::vector<Bytes> chunks;
    std::optional<Bytes> finished;
    std::optional<std::string> failed;
};

struct Rig {
    explicit Rig(std::string serial, std::int64_t step = 32768) : stepper(std::make_shared<SettableStep>(step)) {
        sim::SimModel model = sim::SimModel::base(serial);
        meter = std::make_shared<sim::SimMeter>(model);
        auto log = std::make_shared<LogEnabler>();
        helper = std::make_shared<connectionHelper>(
            std::make_shared<LoggingConnection>(sim::connectionTo(meter), serial, "657", log), log);
        Downloader::Seams seams;
        seams.dsc = stepper;
        seams.gates = [this](const std::string&) { return gate; };
        seams.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
            std::lock_guard lock(mutex);
            slept.push_back(d);
        };
        engine = std::make_unique<Downloader>(seams);
    }
    std::uint32_t add(const std::string& path, std::shared_ptr<sim::SimContent> content) {
        std::uint32_t address = 0;
        meter->withFileSystem([&](sim::SimFileSystem& fs) { address = sim::addSimFile(fs, path, std::move(content)); });
        return address;
    }
    void list() {
        FolderParser(sim::SimFileSystem::kWorkingRoot, *helper).parseFolder();
        meter->clearCommands();
    }
    TransferCallbacks record(Outcome& out, bool keepWhole = true) {
        TransferCallbacks c;
        c.keepWhole = keepWhole;
        c.onChunk = [&out, this](const Bytes& chunk) {
            std::lock_guard lock(mutex);
            out.chunks.push_back(chunk);
            return true;
        };
        c.onFinished = [&out, this](const Bytes& whole) {
            {
                std::lock_guard lock(mutex);
                out.finished = whole;
            }
            ended.notify_all();
        };
        c.onFailed = [&out, this](const std::exception& e) {
            {
                std::lock_guard lock(mutex);
                out.failed = e.what();
            }
            ended.notify_all();
        };
        return c;
    }
    bool waitEnd(Outcome& out, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, limit, [&] { return out.finished || out.failed; });
    }
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        for (const auto& c : meter->commands()) {
            if (c.rfind("#D,r,0,", 0) == 0) out.push_back(c);
        }
        return out;
    }

    std::shared_ptr<SettableStep> stepper;
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<connectionHelper> helper;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::chrono::milliseconds> slept;
    std::unique_ptr<Downloader> engine;
};

Bytes expected(std::uint64_t from, std::uint64_t to, sim::SimFill fill = sim::SimFill::mod251) {
    return sim::simBytes(fill, 1, from, static_cast<std::size_t>(to - from));
}

Bytes joined(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

TEST(Downloader, ChunksAtTheStepAndTheWholeFileAtTheEnd) {
    Rig r("T1");
    const auto a = std::to_string(r.add("/DIR/B.KXL", std::make_shared<sim::PatternContent>(100000)));
    r.list();
    Outcome out;
    const auto file = r.engine->startDownloadByPath("/DIR/B.KXL", "T1", r.helper, 0, r.record(out));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 100000);
    ASSERT_TRUE(r.waitEnd(out));
    ASSERT_FALSE(out.failed) << *out.failed;
    EXPECT_EQ(r.reads(), (std::vector<std::string>{"#D,r,0," + a + ",0,32768;", "#D,r,0," + a + ",32768,32768;",
                                                   "#D,r,0," + a + ",65536,32768;", "#D,r,0," + a + ",98304,1696;"}));
    EXPECT_EQ(out.chunks.size(), 4u);
    EXPECT_EQ(*out.finished, expected(0, 100000));
    EXPECT_EQ(r.slept, std::vector<std::chrono::milliseconds>(4, 100ms));  // the pause after every chunk
    // The turn is given back right after the finish callback.
    for (int i = 0; i < 1000 && r.gate->open.load() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(r.gate->open.load(), 0);
}

TEST(Downloader, TheStepIsAskedForBeforeEveryChunk) {
    Rig r("T2", 131072);
    const auto a = std::to_string(r.add("/B.KXL", std::make_shared<sim::PatternContent>(200000)));
    r.list();
    Outcome out;
    TransferCallbacks callbacks = r.record(out, false);
    auto inner = callbacks.onChunk;
    callbacks.onChunk = [&, inner](const Bytes& chunk) {
        r.stepper->set(32768);  // a client request arrived meanwhile
        return inner(chunk);
    };
    r.engine->downloadByPath("/B.KXL", "T2", *r.helper, 0, callbacks);
    EXPECT_EQ(r.reads()[0], "#D,r,0," + a + ",0,131072;");
    EXPECT_EQ(r.reads()[1], "#D,r,0," + a + ",131072,32768;");
    EXPECT_EQ(joined(out.chunks), expected(0, 200000));
    EXPECT_EQ(*out.finished, Bytes{});  // nothing kept when the caller does not want the whole file
}

TEST(Downloader, OddStartsAreReadFromTheByteBefore) {
    struct Case {
        std::int64_t offset;
        std::uint64_t size;
    } cases[] = {{1, 100000}, {50001, 100000}, {99999, 100000}, {100000, 100000}, {250000, 100000}, {0, 0}};
    for (const auto& c : cases) {
        Rig r("T3", 32768);
        r.add("/B.KXL", std::make_shared<sim::PatternContent>(c.size));
        r.list();
        Outcome out;
        // An empty file is listed without its extension.
        r.engine->downloadByPath(c.size ? "/B.KXL" : "/B", "T3", *r.helper, c.offset, r.record(out));
        const auto from = std::min<std::uint64_t>(static_cast<std::uint64_t>(c.offset), c.size);
        EXPECT_EQ(*out.finished, expected(from, c.size)) << c.offset;
        if (c.offset >= static_cast<std::int64_t>(c.size)) {
            EXPECT_TRUE(r.reads().empty()) << c.offset;
        }
        EXPECT_EQ(r.gate->open.load(), 0);
    }
}

TEST(Downloader, AFailureAtTheThirdChunkEndsTheTransfer) {
    sim::LogCapture log;
    Rig r("T4");
    r.add("/B.KXL", std::make_shared<sim::PatternContent>(100000));
    r.list();
    int reads = 0;
    r.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind("#D,r,0,", 0) == 0 && ++reads == 3) r.meter->unplug();
    });
    Outcome out;
    ASSERT_TRUE(r.engine->startDownloadByPath("/B.KXL", "T4", r.helper, 0, r.record(out)));
    ASSERT_TRUE(r.waitEnd(out));
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.finished);
    EXPECT_EQ(joined(out.chunks), expected(0, 65536));
    EXPECT_EQ(r.gate->open.load(), 0);  // signed off: later transfers of the meter are not held up
    // The meter's loss carries no text of its own: the log says what it was.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!log.contains("Transfer of B.KXL failed: ") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(log.contains("Transfer of B.KXL failed: Device disconnected"));

    // A read the meter refuses (no data) ends the transfer the same way, and on the caller's thread
    // the error goes on after onFailed.
    Rig refused("T5");
    refused.add("/B.KXL", std::make_shared<sim::PatternContent>(100000));
    refused.list();
    refused.meter->setAnswer("#D,r,0,100,32768,32768;", "#D,r,?;");
    Outcome second;
    EXPECT_THROW(refused.engine->downloadByPath("/B.KXL", "T5", *refused.helper, 0, refused.record(second)),
                 MeterError);
    EXPECT_TRUE(second.failed);
    EXPECT_EQ(second.chunks.size(), 1u);
}

TEST(Downloader, AChunkThatFillsItsLastPacketLeavesTheLinkClean) {
    Rig r("T1");
    const auto address = r.add("/A.KXL", std::make_shared<sim::PatternContent>(2000));
    // The file's size is such that the reply (header and data) ends on a packet boundary, after
    // which the meter sends a zero-length packet.
    std::int64_t size = 1000;
    const auto replyLength = [&](std::int64_t n) {
        return ("#D,r,0," + std::to_string(address) + ",0," + std::to_string(n) + ";").size() +
               static_cast<std::size_t>(n);
    };
    while (replyLength(size) % 64 != 0) ++size;
    r.stepper->set(size);
    r.list();
    for (int round = 0; round < 2; ++round) {
        Outcome out;
        r.engine->downloadByPath("/A.KXL", "T1", *r.helper, 0, r.record(out));
        ASSERT_FALSE(out.failed) << *out.failed;
        ASSERT_TRUE(out.chunks.size() >= 1u);
        EXPECT_EQ(out.chunks[0], expected(0, static_cast<std::uint64_t>(size))) << round;
        // The next exchange gets its own reply, not what was left of the last one.
        EXPECT_EQ(r.helper->connectionInterface()->read_singleStr("#1,N?;"), "#1,NT1;") << round;
    }
}

TEST(Downloader, LookupsOfTheLastTree) {
    Rig r("T6");
    r.add("/DIR/B.KXL", std::make_shared<sim::PatternContent>(10));
    r.add("/C.KXL", std::make_shared<sim::PatternContent>(10));
    Outcome out;
    EXPECT_THROW(r.engine->startDownloadByPath("/C.KXL", "T6", r.helper, 0, r.record(out)), NoFolderTree);
    r.list();
    EXPECT_FALSE(r.engine->startDownloadByPath("/DIR/NONE.KXL", "T6", r.helper, 0, r.record(out)));
    EXPECT_THROW(r.engine->startDownloadByPath("/NODIR/B.KXL", "T6", r.helper, 0, r.record(out)), FileNotFound);
    EXPECT_TRUE(r.engine->_downloadPrepare("DIR/C.KXL", "T6"));  // the first piece is dropped
    try {
        r.engine->downloadByPath("/DIR/NONE.KXL", "T6", *r.helper, 0, r.record(out));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File /DIR/NONE.KXL not found on device T6");
    }
    EXPECT_FALSE(out.finished || out.failed);
    EXPECT_TRUE(r.reads().empty());
}

TEST(Downloader, AReceiverThatLeavesStopsTheReads) {
    Rig r("T7");
    r.add("/B.KXL", std::make_shared<sim::PatternContent>(1000000));
    r.list();
    Outcome out;
    std::atomic<bool> gone{false};
    TransferCallbacks callbacks = r.record(out);
    auto inner = callbacks.onChunk;
    callbacks.onChunk = [&, inner](const Bytes& chunk) {
        gone = true;
        return inner(chunk);
    };
    callbacks.cancelled = [&] { return gone.load(); };
    ASSERT_TRUE(r.engine->startDownloadByPath("/B.KXL", "T7", r.helper, 0, callbacks));
    ASSERT_TRUE(r.waitEnd(out));
    EXPECT_EQ(out.failed, std::optional<std::string>("nobody wants the file any more"));
    EXPECT_EQ(r.reads().size(), 1u);

    // A chunk refused by the receiver ends it too; so does the engine's own end.
    Outcome refused;
    TransferCallbacks no = r.record(refused);
    no.onChunk = [](const Bytes&) { return false; };
    EXPECT_THROW(r.engine->downloadByPath("/B.KXL", "T7", *r.helper, 0, no), TransferStopped);
    EXPECT_TRUE(refused.failed);
    EXPECT_FALSE(refused.finished);
}

TEST(Downloader, StoppingTheEngineEndsItsTransfers) {
    Rig r("T8");
    r.add("/B.KXL", std::make_shared<sim::PatternContent>(5000000));
    r.list();
    // Real pauses, so the transfer is still running when the engine stops.
    Downloader::Seams seams;
    seams.dsc = r.stepper;
    Downloader engine(seams);
    Outcome out;
    ASSERT_TRUE(engine.startDownloadByPath("/B.KXL", "T8", r.helper, 0, r.record(out)));
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(out.failed, std::optional<std::string>("the transfer was stopped"));
    Outcome late;
    EXPECT_TRUE(engine.startDownloadByPath("/B.KXL", "T8", r.helper, 0, r.record(late)));
    EXPECT_TRUE(late.failed);
}

TEST(Downloader, ARecordingIsReadWhileItGrowsUntilTheMeasurementStops) {
    Rig r("T9", 131072);
    r.meter->updateModel([](sim::SimModel& m) { m.running = true; });
    // An odd step: reads land on odd positions, as they do while a meter records.
    r.add("/REC.KXL", std::make_shared<sim::GrowingContent>(100001, 33333));
    r.meter->clearCommands();
    Outcome out;
    const Bytes whole = r.engine->downloadCurrent(*r.helper, r.record(out));
    EXPECT_EQ(whole, expected(0, 100001));
    EXPECT_EQ(joined(out.chunks), whole);
    EXPECT_FALSE(r.meter->running());
    for (const auto& read : r.reads()) {
        EXPECT_EQ(read.find(",0;"), std::string::npos) << "a read of zero bytes: " << read;
    }
    EXPECT_FALSE(r.slept.empty());
    for (const auto& d : r.slept) EXPECT_EQ(d, 1000ms);

    // Caught up while the meter still records: no read, a second's wait, a new look.
    Rig idle("T10", 131072);
    idle.meter->updateModel([](sim::SimModel& m) { m.running = true; });
    auto recording = std::make_shared<sim::GrowingContent>(50000, 0, sim::SimFill::mod251, 1, 40000);
    idle.add("/REC.KXL", recording);
    int looks = 0;
    idle.meter->setCommandHook([&](const std::string& c) {
        if (c == "#D,L;" && ++looks == 4) idle.meter->updateModel([](sim::SimModel& m) { m.running = false; });
    });
    Outcome second;
    EXPECT_EQ(idle.engine->downloadCurrent(*idle.helper, idle.record(second)), expected(0, 40000));
    EXPECT_EQ(idle.reads().size(), 1u + 3u);  // one file read, three directory-entry reads
}

// The meter ends one recording and begins the next between two looks: the first file is read to
// its own last size, never at its address beyond it; while caught up with a recording that has not
// grown, each look that finds the meter recording tells the receiver the transfer is alive.
TEST(Downloader, ARecordingEndedForANewOneIsReadToItsOwnEnd) {
    Rig r("T12", 131072);
    r.meter->updateModel([](sim::SimModel& m) { m.running = true; });
    auto first = std::make_shared<sim::GrowingContent>(60000, 20000, sim::SimFill::mod251, 1, 0, 3);
    first->recordNext({"/REC2.KXL", std::make_shared<sim::GrowingContent>(200000, 100000, sim::SimFill::noise, 9)});
    const std::uint32_t address = r.add("/REC1.KXL", first);
    r.meter->clearCommands();
    Outcome out;
    int alive = 0;
    auto callbacks = r.record(out);
    callbacks.onAlive = [&alive] { ++alive; };
    EXPECT_EQ(r.engine->downloadCurrent(*r.helper, callbacks), expected(0, 60000));
    ASSERT_TRUE(out.finished);
    EXPECT_FALSE(out.failed);
    const std::string folderReads = "#D,r,0," + std::to_string(sim::SimFileSystem::kWorkingRoot) + ",";
    for (const auto& read : r.reads()) {
        if (read.rfind(folderReads, 0) == 0) continue;  // the directory entry's size
        EXPECT_EQ(read.rfind("#D,r,0," + std::to_string(address) + ",", 0), 0u) << read;
    }
    EXPECT_GE(alive, 2);
}

TEST(Downloader, ARecordingThatIsNotThereFails) {
    Rig r("T11");
    Outcome out;
    EXPECT_THROW(r.engine->downloadCurrent(*r.helper, r.record(out)), MeterError);
    EXPECT_TRUE(out.failed);
}

}  // namespace
}  // namespace orva
