// "downloadFile" over simulated meters: by path from the meter or the store, from an offset, the
// recording in progress, and every way the answer ends.
#include <gtest/gtest.h>

#include "actions/download_file_action.hpp"
#include "sim/log_capture.hpp"
#include "unit/actions/file_request_rig.hpp"

namespace orva {
namespace {

using test::FileRig;
using test::json;

// Requests single files through the download action and checks how the answer ends, its headers
// and its bytes. An answer is either an error envelope or a file. For a file, `ready` says that it
// began and `failed` that it broke off afterwards, so both can be true. Expected contents come
// from `FileRig::bytes`, which yields the same bytes the simulated file holds, and the command log
// shows what was read from the meter.
class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        meter = rig.meter("34567");
        // Addresses are handed out in this order: DIR 100, B.KXL 101, EMPTY.KXL 102. The tests
        // below recognise reads of B.KXL by 101 and of the next file added by 103, so another file
        // here would break them.
        FileRig::file(*meter, "/DIR/B.KXL", 100000);
        FileRig::file(*meter, "/EMPTY.KXL", 0);
        rig.fleet.clearCommands();
    }
    // `leave` is asked about the answer so far, and returning true makes the client go away.
    // Without it the answer runs to its end.
    test::FileReply download(json params, std::function<bool(const test::FileReply&)> leave = {}) {
        return test::runFile(action, std::move(params), std::move(leave));
    }
    std::size_t fileReads() const {
        std::size_t n = 0;
        for (const auto& c : meter->commands()) n += c.rfind("#D,r,0,101,", 0) == 0 ? 1 : 0;
        return n;
    }

    // `action` takes the listing, engine and store out of `rig`, so `rig` has to be declared
    // first.
    FileRig rig;
    std::shared_ptr<sim::SimMeter> meter;
    downloadFileAction action{rig.fleet.listing(), rig.engine, rig.store};
};

TEST_F(DownloadFileTest, ByPathFromTheMeter) {
    const auto reply = download({{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}});
    ASSERT_TRUE(reply.isFile) << reply.envelope.dump();
    EXPECT_TRUE(reply.ready);
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.body, FileRig::bytes(100000));
    EXPECT_EQ(reply.expectedSize, std::optional<std::uint64_t>(100000));
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"B.KXL\"");
    // The tree is read afresh before every download; no read-time notice.
    EXPECT_EQ(meter->commands()[0], "#D,d,?;");
    EXPECT_TRUE(rig.readTimes.serials.empty());
}

TEST_F(DownloadFileTest, OffsetsAndEmptyAnswers) {
    struct Case {
        json params;
        std::string body;
        std::uint64_t length;
    };
    // An offset leaves that many bytes out at the front, so 1 gives 99999 bytes. At the end of the
    // file (100000) or past it (250000) the answer is an empty file and not an error, and a null
    // offset counts as none.
    const Case cases[] = {
        {{{"offset", 1}}, FileRig::bytes(100000, 1), 99999},
        {{{"offset", 50000}}, FileRig::bytes(100000, 50000), 50000},
        {{{"offset", 100000}}, "", 0},
        {{{"offset", 250000}}, "", 0},
        {{{"offset", nullptr}}, FileRig::bytes(100000), 100000},
        {{{"value", "/EMPTY"}}, "", 0},  // an empty file is listed without its extension
    };
    for (const auto& c : cases) {
        json params{{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}};
        // The case's keys replace the defaults, so the last case asks for another file while the
        // others keep "/DIR/B.KXL" and add an offset.
        params.update(c.params);
        const auto reply = download(params);
        ASSERT_TRUE(reply.isFile) << c.params.dump() << reply.envelope.dump();
        EXPECT_TRUE(reply.ready) << c.params.dump();
        EXPECT_EQ(reply.body, c.body) << c.params.dump();
        EXPECT_EQ(reply.expectedSize, std::optional<std::uint64_t>(c.length)) << c.params.dump();
    }
}

TEST_F(DownloadFileTest, ParameterAndLookupErrors) {
    struct Case {
        json params;
        const char* message;
    };
    const char* missing = "The \"device\" parameter is missing";
    const char* badOffset = "The \"offset\" parameter must be a non-negative integer";
    // An empty string, 0, false and null all count as no device. An offset has to be a JSON
    // integer, so "3" is refused like -1 and 1.5. Without a mode, or with "Current" in the wrong
    // case, the message is "Device not found" although the meter is there. "B.KXL" has no folder
    // and is looked for at the top, where there is none.
    const Case cases[] = {
        {json::object(), missing},
        {{{"device", ""}}, missing},
        {{{"device", 0}}, missing},
        {{{"device", false}}, missing},
        {{{"device", nullptr}}, missing},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}, {"offset", -1}}, badOffset},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}, {"offset", 1.5}}, badOffset},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}, {"offset", "3"}}, badOffset},
        {{{"device", "99999"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}}, "Device not found"},
        {{{"device", "34567"}, {"value", "/DIR/B.KXL"}}, "Device not found"},
        {{{"device", "34567"}, {"mode", "Current"}, {"value", "KXL"}}, "Device not found"},
        {{{"device", "34567"}, {"mode", "current"}, {"value", "kxl"}},
         "in mode current value must be \"KXL\" or \"WAV\""},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/NONE.KXL"}}, "File not found"},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "/NODIR/B.KXL"}}, "File not found"},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", "B.KXL"}}, "File not found"},
        {{{"device", "34567"}, {"mode", "byPath"}, {"value", 5}}, "File not found"},
    };
    // These errors are found before an answer begins, so the client gets an envelope and no file.
    for (const auto& c : cases) {
        const auto reply = download(c.params);
        EXPECT_FALSE(reply.isFile) << c.params.dump();
        EXPECT_EQ(reply.envelope["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply.envelope["StatusMessage"], c.message) << c.params.dump();
    }
    sim::LogCapture log;
    // One failed lookup leaves two log lines, the first naming the mode and the second the request
    // as a whole.
    download({{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/NONE.KXL"}});
    EXPECT_TRUE(log.contains("Error download by path File not found"));
    EXPECT_TRUE(log.contains("download file error File not found"));
    // A path of a folder and a file without the leading "/": the file is looked for at the top.
    FileRig::file(*meter, "/TOP.KXL", 30);
    EXPECT_EQ(download({{"device", "34567"}, {"mode", "byPath"}, {"value", "DIR/TOP.KXL"}}).body, FileRig::bytes(30));
}

TEST_F(DownloadFileTest, TheStoreServesItsCopyEvenWithoutTheMeter) {
    rig.store->put("34567", "/DIR/B.KXL", "stored copy");
    rig.store->put("34567", "/GONE.KXL", "only here");
    meter->unplug();
    rig.fleet.registry.clear();  // unplugged: no longer registered
    const auto stored = download({{"device", 34567}, {"mode", "byPath"}, {"value", "/GONE.KXL"}, {"offset", 5}});
    ASSERT_TRUE(stored.isFile);
    EXPECT_EQ(stored.body, "only here");  // the offset does not apply to a stored copy
    // "only here" is nine characters; with the offset of 5 applied it would be four.
    EXPECT_EQ(stored.expectedSize, std::optional<std::uint64_t>(9));
    EXPECT_EQ(stored.header("Content-Disposition"), "attachment; filename=\"GONE.KXL\"");
    // Forcing passes over the stored copy, and with the meter no longer registered nothing is left
    // to read from.
    const auto forced =
        download({{"device", "34567"}, {"mode", "byPath"}, {"value", "/GONE.KXL"}, {"forceDownload", true}});
    EXPECT_EQ(forced.envelope["StatusMessage"], "Device not found");

    // Forced with the meter there: read from the meter.
    auto other = rig.meter("56789");
    FileRig::file(*other, "/DIR/B.KXL", 1000);
    rig.store->put("56789", "/DIR/B.KXL", "stored copy");
    EXPECT_EQ(download({{"device", "56789"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}}).body, "stored copy");
    // 1 counts as true here, and the same path now gives the meter's 1000 bytes instead of the
    // stored text.
    EXPECT_EQ(download({{"device", "56789"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}, {"forceDownload", 1}}).body,
              FileRig::bytes(1000));
}

TEST_F(DownloadFileTest, AnAnswerEndsShortWhenTheMeterGoes) {
    // Gone in the middle of the second chunk.
    int reads = 0;
    meter->setCommandHook([&](const std::string& c) {
        // The prefix is tested first, so `reads` counts reads of B.KXL alone and the folder
        // queries before them do not move the cut.
        if (c.rfind("#D,r,0,101,", 0) == 0 && ++reads == 2) meter->unplugAfterPackets(100);
    });
    const auto reply = download({{"device", "34567"}, {"mode", "byPath"}, {"value", "/DIR/B.KXL"}});
    ASSERT_TRUE(reply.isFile);
    EXPECT_TRUE(reply.ready);
    EXPECT_TRUE(reply.failed);
    // The file is read in chunks of 32768 bytes. The first one arrived whole and was passed on;
    // what came of the second before the cut is dropped, so the body stops at a chunk boundary.
    EXPECT_EQ(reply.body, FileRig::bytes(32768));
}

TEST_F(DownloadFileTest, AClientThatLeavesStopsTheReads) {
    FileRig::file(*meter, "/BIG.KXL", 20000000);
    rig.fleet.clearCommands();
    // The client leaves at the first bytes, long before the 20000000 are through.
    const auto reply = download({{"device", "34567"}, {"mode", "byPath"}, {"value", "/BIG.KXL"}},
                                [](const test::FileReply& r) { return !r.body.empty(); });
    EXPECT_FALSE(reply.body.empty());
    // Gives reads that wrongly go on time to appear in the command log before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t reads = 0;
    for (const auto& c : meter->commands()) reads += c.rfind("#D,r,0,103,", 0) == 0 ? 1 : 0;
    // At most what fits under the answer's cap of unsent bytes, of 611 reads for the whole file.
    EXPECT_LE(reads, FileAnswer::kMaxUnsentBytes / 32768 + 2);
}

TEST_F(DownloadFileTest, TheRecordingStreamsUntilTheMeasurementStops) {
    // Mode "current" asks for the recording in progress, so the measurement has to be running
    // before the request.
    meter->updateModel([](sim::SimModel& m) { m.running = true; });
    meter->withFileSystem([](sim::SimFileSystem& fs) {
        sim::addSimFile(fs, "/REC.KXL", std::make_shared<sim::GrowingContent>(90001, 30001));
    });
    const auto reply = download({{"device", "34567"}, {"mode", "current"}, {"value", "KXL"}});
    ASSERT_TRUE(reply.isFile) << reply.envelope.dump();
    EXPECT_TRUE(reply.ready);
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"REC.KXL\"");
    EXPECT_EQ(reply.body, FileRig::bytes(90001));
    // The final length is not known when the answer begins, so no size is announced; the by-path
    // answers above do announce one.
    EXPECT_FALSE(reply.expectedSize);

    // `find` looks in the working folder, which is where "/REC.KXL" was put, and its result is
    // used without a check.
    meter->withFileSystem([](sim::SimFileSystem& fs) { fs.find(fs.workingFolder, "REC.KXL")->deleted = true; });
    meter->unplug();
    // "WAV" is a valid value, so the request passes the parameter check and fails at the unplugged
    // meter. No answer has begun by then, so the error still comes as an envelope.
    EXPECT_EQ(download({{"device", "34567"}, {"mode", "current"}, {"value", "WAV"}}).envelope["StatusMessage"],
              "An unhandled error occurred during execution. Please try again!");
}

}  // namespace
}  // namespace orva
