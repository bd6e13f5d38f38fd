// "downloadFileList" over simulated meters: the check before the answer, the archive from the
// meter and the store, files left out, and an archive that ends failed when it cannot be whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "actions/download_multiple_action.hpp"
#include "actions/meter_archive.hpp"
#include "support/files.hpp"
#include "unit/actions/file_request_rig.hpp"
#include "unit/files/zip_reader.hpp"

namespace orva {
namespace {

using test::FileRig;
using test::json;

// The engine, counting how many transfers run at once.
class CountingTransfers : public MeterFileTransfers {
public:
    explicit CountingTransfers(std::shared_ptr<MeterFileTransfers> inner) : inner_(std::move(inner)) {}
    // Counts the transfer, then hands it on with both callbacks wrapped so that the count drops
    // when it finishes or fails. The count goes up before the inner call because the callbacks may
    // already run while that call is in progress. The wrappers hold `this`, so this object has to
    // outlive the transfers it started.
    std::optional<DeviceFile> startDownloadByPath(const std::string& path, const std::string& serial,
                                                  std::shared_ptr<connectionHelper> connection, std::int64_t offset,
                                                  TransferCallbacks callbacks, Priority prio) override {
        const int now = ++running_;
        int seen = peak.load();
        // Raises `peak` to `now` without a lock. When the exchange fails, `seen` is reloaded with
        // the current peak and compared again. If two threads arrive with 4 and 5 and the 5 is
        // stored first, the thread with 4 reads back 5 and stops, so the peak does not fall.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // The original callbacks are copied out before the members are replaced; a wrapper that
        // looked them up later through `callbacks` would find itself.
        auto finished = callbacks.onFinished;
        auto failed = callbacks.onFailed;
        callbacks.onFinished = [this, finished](const Bytes& whole) {
            // Counted down before the callback is passed on. A transfer started from inside it
            // would otherwise be counted next to the one that just ended, and a limit of eight
            // would read as nine.
            --running_;
            finished(whole);
        };
        callbacks.onFailed = [this, failed](const std::exception& e) {
            --running_;
            failed(e);
        };
        auto file = inner_->startDownloadByPath(path, serial, std::move(connection), offset, callbacks, prio);
        // No file means that no transfer was started, so the count is taken back here. This relies
        // on neither callback running in that case, or the count would drop twice.
        if (!file) --running_;
        return file;
    }
    // Passed on uncounted, so `peak` speaks for transfers by path.
    void startDownloadCurrent(std::shared_ptr<connectionHelper> c, TransferCallbacks callbacks, bool wav) override {
        inner_->startDownloadCurrent(std::move(c), std::move(callbacks), wav);
    }
    // It is not lowered again. GoogleTest builds a new fixture for each test, and with it a new
    // counter starting at 0.
    std::atomic<int> peak{0};

private:
    std::shared_ptr<MeterFileTransfers> inner_;
    std::atomic<int> running_{0};
};

// Sets up one meter, a store, a temporary folder and the archive action, with the counting wrapper
// between the action and the engine. The members are public because the `arrange` functions of the
// parameterised cases further down are not members and still change the meter, the options and the
// action.
class DownloadFileListTest : public ::testing::Test {
public:
    void SetUp() override {
        meter = rig.meter("34567");
        FileRig::file(*meter, "/A.KXL", 3000000, sim::SimFill::noise, 3);
        FileRig::file(*meter, "/DIR/B.KXL", 5000);
        FileRig::file(*meter, "/EMPTY.KXL", 0);
        rig.fleet.clearCommands();
        // The folder has to be in `archive` before the action is built from it. Tests that change
        // the options or the store later build `action` again for the same reason.
        archive.tempDir = temp.path();
        action = std::make_unique<downloadMultiple>(rig.fleet.listing(), transfers, rig.store, archive);
    }
    test::FileReply zip(json params) { return test::runFile(*action, std::move(params)); }
    static std::vector<std::string> names(const test::ZipRead& read) {
        std::vector<std::string> out;
        for (const auto& item : read.items) out.push_back(item.name);
        return out;
    }

    // The order matters: `transfers` is initialised from `rig`, and members are destroyed in
    // reverse, so `action` goes first while the temporary folder, the store and the engine still
    // exist.
    FileRig rig;
    test::TempDir temp{"orva-archive"};
    std::shared_ptr<CountingTransfers> transfers = std::make_shared<CountingTransfers>(rig.engine);
    ZipOptions archive;
    std::shared_ptr<sim::SimMeter> meter;
    std::unique_ptr<downloadMultiple> action;
};

TEST_F(DownloadFileListTest, MeterFilesAndStoredCopiesInOneArchive) {
    rig.store->put("34567", "/STORED.KXL", "from the store");
    // "/A.KXL" is asked for twice on purpose; a repeated path gives a second entry and is not
    // merged.
    const auto reply =
        zip({{"device", "34567"}, {"files", {"/A.KXL", "/STORED.KXL", "/DIR/B.KXL", "/A.KXL", "/EMPTY"}}});
    ASSERT_TRUE(reply.isFile) << reply.envelope.dump();
    EXPECT_TRUE(reply.ready);
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.header("Content-Type"), "application/zip");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"34567.zip\"");
    // The compressed size is not known when the answer begins, so none is announced.
    EXPECT_FALSE(reply.expectedSize);
    const auto read = test::readZip(reply.body, false);
    ASSERT_TRUE(read.opened) << read.error;
    // The stored copy is there at once; meter files come as their transfers end.
    ASSERT_EQ(read.items.size(), 5u);
    EXPECT_EQ(read.items[0].name, "STORED.KXL");
    EXPECT_EQ(read.items[0].data, "from the store");
    // A multiset, because the order after the stored copy depends on which transfer ends first and
    // because A.KXL has to be counted twice. Entry names are the paths without the leading slash,
    // so the folder stays part of the name.
    std::multiset<std::string> got;
    for (const auto& item : read.items) {
        got.insert(item.name);
        if (item.name == "A.KXL") {
            EXPECT_EQ(item.data, FileRig::bytes(3000000, 0, sim::SimFill::noise, 3));
        } else if (item.name == "DIR/B.KXL") {
            EXPECT_EQ(item.data, FileRig::bytes(5000));
        } else if (item.name == "EMPTY") {
            EXPECT_EQ(item.data, "");  // empty files are entries too
        }
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"STORED.KXL", "A.KXL", "A.KXL", "DIR/B.KXL", "EMPTY"}));
    // Whatever the entries spilled to disk has to be gone once the answer is complete.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(DownloadFileListTest, TheCheckBeforeTheAnswer) {
    rig.store->put("34567", "/STORED.KXL", "from the store");
    rig.store->put("99999", "/X.KXL", "x");
    struct Case {
        json params;
        const char* message;  // nullptr: an archive
    };
    // The message names the missing paths together, in the order they were asked for. A stored
    // copy counts as present unless the download is forced, so "/STORED.KXL" is found in the last
    // case and not in the forced one. Device 99999 has no meter: its stored copy alone is enough
    // for an archive, while forcing it gives "Device not found". "A.KXL" without the leading slash
    // is not matched to "/A.KXL".
    const Case cases[] = {
        {{{"device", "34567"}}, "Missing files to download"},
        {{{"device", "34567"}, {"files", nullptr}}, "Missing files to download"},
        {{{"device", "34567"}, {"files", json::array()}}, "Missing files to download"},
        {{{"device", "34567"}, {"files", "/A.KXL"}}, "The \"files\" parameter must be a list of paths"},
        {{{"device", "34567"}, {"files", {"/A.KXL", "/NOPE.KXL", "/DIR/NO.KXL"}}},
         "File not found: /NOPE.KXL, /DIR/NO.KXL"},
        {{{"device", "34567"}, {"files", {"/STORED.KXL"}}, {"forceDownload", true}}, "File not found: /STORED.KXL"},
        {{{"device", "34567"}, {"files", {"A.KXL"}}}, "File not found: A.KXL"},
        {{{"device", "55555"}, {"files", {"/A.KXL"}}}, "Device not found"},
        {{{"device", "99999"}, {"files", {"/X.KXL"}}, {"forceDownload", true}}, "Device not found"},
        {{{"device", "99999"}, {"files", {"/X.KXL"}}}, nullptr},
        {{{"device", "34567"}, {"files", {"/STORED.KXL", "/A.KXL"}}}, nullptr},
    };
    for (const auto& c : cases) {
        const auto reply = zip(c.params);
        if (c.message) {
            EXPECT_FALSE(reply.isFile) << c.params.dump();
            EXPECT_EQ(reply.envelope["Status"], "error") << c.params.dump();
            EXPECT_EQ(reply.envelope["StatusMessage"], c.message) << c.params.dump();
        } else {
            // A bare null message stands for success, and the body must then open as an archive.
            EXPECT_TRUE(reply.isFile && reply.ready && !reply.failed) << c.params.dump();
            EXPECT_TRUE(test::readZip(reply.body).opened) << c.params.dump();
        }
    }
}

TEST_F(DownloadFileListTest, OmitSkipsTheCheckAndMissingFilesAreLeftOut) {
    const auto none = zip({{"files", {"/A.KXL"}}, {"omit", true}});
    ASSERT_TRUE(none.isFile);
    EXPECT_EQ(none.header("Content-Disposition"), "attachment; filename=\"None.zip\"");
    // 22 bytes is the length of a ZIP end record without a comment, which is all that an archive
    // without entries consists of.
    EXPECT_EQ(none.body.size(), 22u);  // no meter, no copies: an archive without entries

    // The archive is named after the client's text, which must not reach the headers raw.
    const auto hostile = zip({{"device", "a\r\nSet-Cookie: x=\"1\"\x01"}, {"files", {"/A.KXL"}}, {"omit", true}});
    ASSERT_TRUE(hostile.isFile);
    // The line break and the control character are dropped and the quotes are escaped, so the text
    // stays inside the one quoted file name.
    EXPECT_EQ(hostile.header("Content-Disposition"), "attachment; filename=\"aSet-Cookie: x=\\\"1\\\".zip\"");
    EXPECT_EQ(hostile.header("Set-Cookie"), "");

    // With `omit`, a missing file and a missing folder are both passed over without an error; 1
    // counts as true.
    const auto some = zip({{"device", 34567}, {"files", {"/NOPE.KXL", "/DIR/B.KXL", "/NODIR/X.KXL"}}, {"omit", 1}});
    const auto read = test::readZip(some.body);
    ASSERT_TRUE(read.opened) << read.error;
    EXPECT_EQ(names(read), (std::vector<std::string>{"DIR/B.KXL"}));
}

TEST_F(DownloadFileListTest, AtMostEightTransfersAtOnce) {
    json files = json::array();
    // Twelve files are more than the limit, so transfers have to wait for a free place.
    for (int i = 0; i < 12; ++i) {
        const std::string path = "/MANY/F" + std::to_string(i) + ".KXL";
        FileRig::file(*meter, path, 200000, sim::SimFill::noise, static_cast<std::uint64_t>(i));
        files.push_back(path);
    }
    const auto reply = zip({{"device", "34567"}, {"files", files}});
    const auto read = test::readZip(reply.body);
    ASSERT_TRUE(read.opened) << read.error;
    EXPECT_EQ(read.items.size(), 12u);
    EXPECT_LE(transfers->peak.load(), 8);
    // The upper limit alone would also hold if the files were read one after another; this shows
    // that transfers did overlap.
    EXPECT_GE(transfers->peak.load(), 2);
}

// Entries take their worst-case spill before they are deflated: per archive, and over every archive
// of the action, no more than the budgets at once; an entry larger than a budget waits until it
// can have all of it, then completes alone.
TEST_F(DownloadFileListTest, SpillStaysWithinItsBudgets) {
    // The gauge is shared with the action, so the test can read how much was held at once over
    // both archives.
    archive.gauge = std::make_shared<ZipTempGauge>();
    // By file size alone, two of the 200000-byte entries fit into one archive's 450000 and three
    // do not. Over both archives three fit into 700000 and a fourth does not, so each budget has
    // to make entries wait.
    archive.spillPerArchive = 450000;
    archive.spillTotal = 700000;
    action = std::make_unique<downloadMultiple>(rig.fleet.listing(), transfers, rig.store, archive);
    json files = json::array();
    for (int i = 0; i < 6; ++i) {
        const std::string path = "/SPILL/F" + std::to_string(i) + ".KXL";
        FileRig::file(*meter, path, 200000, sim::SimFill::noise, static_cast<std::uint64_t>(i + 20));
        files.push_back(path);
    }
    test::FileReply replies[2];
    {
        // The second request uses the same action from another thread. The `jthread` joins at the
        // end of this block, so `replies[1]` is complete before the loop below reads it.
        std::jthread second([&] { replies[1] = zip({{"device", "34567"}, {"files", files}}); });
        replies[0] = zip({{"device", "34567"}, {"files", files}});
    }
    for (const auto& reply : replies) {
        const auto read = test::readZip(reply.body);
        ASSERT_TRUE(read.opened) << read.error;
        EXPECT_EQ(read.items.size(), 6u);
    }
    EXPECT_LE(archive.gauge->peak(), 700000u);
    EXPECT_GT(archive.gauge->peak(), 200000u);  // entries did spill side by side

    // Larger than both budgets: it runs once nothing else spills, and alone.
    auto alone = std::make_shared<ZipTempGauge>();
    // A new gauge, because the old one keeps its peak from the two archives above. The action is
    // built again to use it.
    archive.gauge = alone;
    action = std::make_unique<downloadMultiple>(rig.fleet.listing(), transfers, rig.store, archive);
    // At 3000000 bytes it exceeds both 450000 and 700000, so it could not start if it had to fit a
    // budget.
    files.push_back("/A.KXL");
    const auto big = zip({{"device", "34567"}, {"files", files}});
    const auto read = test::readZip(big.body);
    ASSERT_TRUE(read.opened) << read.error;
    EXPECT_EQ(read.items.size(), 7u);
    EXPECT_GE(alone->peak(), 3000000u);
    // The bound for this one entry is the ceiling. A smaller entry holding its own spill at the
    // same time would push the peak above it.
    EXPECT_LE(alone->peak(), spillBound(3000000));
    // What was taken has been given back; an amount left over would shrink the total for later
    // archives.
    EXPECT_EQ(alone->current(), 0u);
}

// A stored copy shorter than the store says: it cannot be read to its end.
class ShortStore : public MeterFileStore {
public:
    explicit ShortStore(std::shared_ptr<MeterFileStore> inner) : inner_(std::move(inner)) {}
    bool isFileDownloaded(const std::string& serial, const std::string& path) override {
        return inner_->isFileDownloaded(serial, path);
    }
    StoredFile openDownloadedFile(const std::string& serial, const std::string& path) override {
        StoredFile file = inner_->openDownloadedFile(serial, path);
        // "from the store" is 14 bytes long and is announced as 24, so reading stops ten bytes
        // before the promised end.
        file.size += 10;
        return file;
    }
    void fileDeletedFromDevice(const std::string& serial, const std::string& path) override {
        inner_->fileDeletedFromDevice(serial, path);
    }

private:
    std::shared_ptr<MeterFileStore> inner_;
};

// An archive that misses a file it should hold ends failed, whatever was out before: the answer
// has no central directory, so no client takes it for whole.
struct UnfinishedArchive {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique and made of
    // letters, digits or underscores.
    const char* name;
    // A plain function pointer, so the lambdas given here cannot capture anything and reach the
    // fixture through their argument.
    void (*arrange)(DownloadFileListTest&);
    std::vector<std::string> files;
    bool omit = false;
};

class ArchiveCannotBeWhole : public DownloadFileListTest, public ::testing::WithParamInterface<UnfinishedArchive> {};

TEST_P(ArchiveCannotBeWhole, EndsFailed) {
    rig.store->put("34567", "/STORED.KXL", "from the store");
    FileRig::file(*meter, "/BIG.KXL", 3000000);
    // Runs after `SetUp` and after both files are in place, so a case can replace the action or
    // hook the meter with everything else ready.
    GetParam().arrange(*this);
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = zip({{"device", "34567"}, {"files", GetParam().files}, {"omit", GetParam().omit}});
    // A missing file has to end the answer promptly; an archive that waited for an entry that
    // never comes would run past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(reply.isFile) << reply.envelope.dump();
    EXPECT_TRUE(reply.ready);
    EXPECT_TRUE(reply.failed);
    // These four bytes open the end record that closes a ZIP file. Without them a reader cannot
    // find the directory of entries.
    EXPECT_EQ(reply.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
    // libzip takes no bytes at all for an empty archive.
    EXPECT_TRUE(reply.body.empty() || !test::readZip(reply.body).opened);
}

// The cases break a different part each: the meter during a transfer, the stored copy, the folder
// query and the temporary folder. "FoldersCannotBeRead" sets `omit` because the check before the
// answer would otherwise need the folders first, and the test expects the failure after the answer
// has begun.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveCannotBeWhole,
    ::testing::Values(UnfinishedArchive{"MeterUnpluggedPartWay",
                                        [](DownloadFileListTest& t) {
                                            // Shared ownership, because the hook keeps counting
                                            // after this function has returned.
                                            auto reads = std::make_shared<int>(0);
                                            // The hook gets a raw pointer: a `shared_ptr` to the
                                            // meter, stored inside the meter's own hook, would
                                            // keep it alive for good.
                                            t.meter->setCommandHook([m = t.meter.get(), reads](const std::string& c) {
                                                // Counts full chunks alone. A file of 3000000 bytes
                                                // takes 92 reads, so the fifth falls well inside the
                                                // large transfers.
                                                if (c.rfind("#D,r,0,", 0) == 0 &&
                                                    c.find(",32768;") != std::string::npos && ++*reads == 5) {
                                                    m->unplugAfterPackets(10);
                                                }
                                            });
                                        },
                                        {"/BIG.KXL", "/STORED.KXL", "/A.KXL"}},
                      UnfinishedArchive{"StoredCopyEndsEarly",
                                        [](DownloadFileListTest& t) {
                                            // The action was already built with the plain store in
                                            // `SetUp`, so it is replaced by one that sees the
                                            // short copy.
                                            t.action = std::make_unique<downloadMultiple>(
                                                t.rig.fleet.listing(), t.transfers,
                                                std::make_shared<ShortStore>(t.rig.store), t.archive);
                                        },
                                        {"/DIR/B.KXL", "/STORED.KXL"}},
                      UnfinishedArchive{"FoldersCannotBeRead",
                                        [](DownloadFileListTest& t) { t.meter->setAnswer("#D,d,?;", "#D,?;"); },
                                        {"/DIR/B.KXL"},
                                        true},
                      UnfinishedArchive{"NoTemporaryFile",
                                        [](DownloadFileListTest& t) {
                                            // This folder is never created, so no temporary file
                                            // can be opened in it.
                                            t.archive.tempDir = t.temp.path() / "missing";
                                            t.action = std::make_unique<downloadMultiple>(
                                                t.rig.fleet.listing(), t.transfers, t.rig.store, t.archive);
                                        },
                                        {"/STORED.KXL", "/DIR/B.KXL"}}),
    [](const ::testing::TestParamInfo<UnfinishedArchive>& info) { return std::string(info.param.name); });

TEST_F(DownloadFileListTest, AClientThatLeavesStopsTheArchive) {
    // The small file's entry is the first piece; the client leaves when it has it.
    json files = json::array({"/DIR/B.KXL"});
    for (int i = 0; i < 10; ++i) {
        const std::string path = "/MANY/F" + std::to_string(i) + ".KXL";
        FileRig::file(*meter, path, 4000000, sim::SimFill::noise, static_cast<std::uint64_t>(i));
        files.push_back(path);
    }
    rig.fleet.clearCommands();
    const auto reply = test::runFile(*action, {{"device", "34567"}, {"files", files}},
                                     [](const test::FileReply& r) { return !r.body.empty(); });
    EXPECT_FALSE(reply.body.empty());
    // Gives transfers already under way time to notice that the client has left; the 300 ms after
    // it must then pass without a single new command.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = meter->commandCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(meter->commandCount(), before);  // no transfer reads on
    // A file of 4000000 bytes takes 123 reads, which gives the 1230. Eight transfers running to
    // their end would already make 984, so staying under 700 shows that started transfers stop
    // part way too.
    EXPECT_LT(before, 700u);                   // of about 1230 reads for the ten large files
}

}  // namespace
}  // namespace orva
