// The automatic downloader on real SQLite and simulated meters behind real USB connections:
// passes, resumes, limits, deletions and the store requests' service side.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "link/exceptions.hpp"
#include "sim/log_capture.hpp"
#include "unit/autodownload/afd_rig.hpp"

namespace orva {
namespace {

using namespace afdtest;

// The files are planted out of date order: 1 March, 3 March, 2 March. Row ids follow the order in
// which the service took the files, so reading the rows by id shows whether it sorted them by
// creation time.
TEST(AutoDownloader, NewFilesFlowIntoTheStoreOldestFirst) {
    sim::LogCapture log;
    Rig r;
    Meter m("34567",
            {{"/L001/M0001.DAT", pattern(100000, 1)}, {"/B.WAV", pattern(5000, 3)}, {"/A.KXL", pattern(70000, 2)}},
            {{2024, 3, 1, 12, 0, 0}, {2024, 3, 3, 9, 0, 0}, {2024, 3, 2, 9, 0, 0}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 3; }));
    const auto files = r.rows();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].onDevicePath, "/L001/M0001.DAT");  // oldest first
    EXPECT_EQ(files[1].onDevicePath, "/A.KXL");
    EXPECT_EQ(files[2].onDevicePath, "/B.WAV");
    EXPECT_EQ(files[0].afdPath, (r.store() / "34567/L001/M0001_2024-03-01_12-00-00.DAT").string());
    EXPECT_EQ(read(files[0].afdPath), expected(100000, 1));
    EXPECT_EQ(read(files[1].afdPath), expected(70000, 2));
    EXPECT_EQ(read(files[2].afdPath), expected(5000, 3));
    for (const auto& f : files) {
        ASSERT_TRUE(f.dateDownloaded);
        EXPECT_TRUE(isDownloadTimeText(*f.dateDownloaded));
        EXPECT_EQ(f.fileDiskOnDevice, 0);
        EXPECT_EQ(f.deviceType, "KX17");
    }
    // A pass that finds nothing left can only follow the one that copied the three files. Waiting
    // for its line ensures that the first pass has ended and written its sync dates before they
    // are read below.
    ASSERT_TRUE(r.waitFor([&] { return log.contains("afd 0 files to download"); }));
    EXPECT_TRUE(log.contains("afd 3 files to download"));
    EXPECT_TRUE(log.contains("Auto downloader finished sync for device: 34567"));
    auto d = r.db();
    SQLite::Statement sync(*d, "SELECT lastSyncDate, lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?");
    sync.bind(1, "34567");
    ASSERT_TRUE(sync.executeStep());
    EXPECT_TRUE(isDownloadTimeText(sync.getColumn(0).getString()));
    // The second date is the creation time of the newest file copied, here B.WAV, and not the time
    // at which it was copied.
    EXPECT_EQ(sync.getColumn(1).getString(), "2024-03-03 09:00:00");
    // The 100000 bytes at 32768: four reads, the last of 1696 bytes.
    const auto reads = m.reads();
    // Three full chunks end at offset 3 * 32768 = 98304, which leaves 100000 - 98304 = 1696 bytes.
    // The exact command shows that the last read asks for no byte beyond the end of the file.
    EXPECT_NE(std::find(reads.begin(), reads.end(),
                        "#D,r,0," + std::to_string(files[0].fileAddressOnDevice) + ",98304,1696;"),
              reads.end());
    // Progress: "downloading" before the chunks, then "downloaded".
    std::lock_guard lock(r.mutex);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back()["status"], "downloaded");
}

TEST(AutoDownloader, TheFiltersChooseTheFiles) {
    struct Case {
        const char* what;
        json filters;
        std::vector<std::string> copied;
    };
    // Each case replaces the whole filters object, so a key it does not name is missing rather
    // than empty, and a missing key has to mean no restriction. The type "kxl" must match the
    // upper-case ending, and a start date of 2 March must let in a file made at 09:00 on that day.
    const Case cases[] = {
        {"a type", {{"fileTypes", {"kxl"}}}, {"/A.KXL"}},
        {"a start date alone", {{"startDate", "2024-03-02"}}, {"/A.KXL", "/SETUP."}},
        {"no filters", json::object(), {"/L001/M0001.DAT", "/A.KXL", "/SETUP."}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.set([&](json& s) { s["filters"] = c.filters; });
        Meter m("34567", {{"/L001/M0001.DAT", pattern(10)}, {"/A.KXL", pattern(20)}, {"/SETUP", pattern(30)}},
                {{2024, 3, 1, 12, 0, 0}, {2024, 3, 2, 9, 0, 0}, {2024, 3, 3, 9, 0, 0}});
        sim::LogCapture log;
        ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
        // Comparing rows too early could miss a file still to come. Once a pass reports 0 files,
        // everything the filters let through has been copied.
        ASSERT_TRUE(r.waitFor([&] { return log.contains("afd 0 files to download"); })) << c.what;
        std::vector<std::string> copied;
        for (const auto& f : r.rows()) copied.push_back(f.onDevicePath);
        EXPECT_EQ(copied, c.copied) << c.what;
        // A name without an ending is reported by the meter's listing as "SETUP.", with the dot.
        // The stored name keeps that dot behind the inserted date and time.
        if (!c.copied.empty() && c.copied.back() == "/SETUP.") {
            EXPECT_EQ(r.rows().back().afdPath, (r.store() / "34567/SETUP_2024-03-03_09-00-00.").string());
        }
    }
}

TEST(AutoDownloader, AFailedFileIsTakenAgainByALaterPassAndAClockResetLosesNothing) {
    sim::LogCapture log;
    Rig r;
    Meter m("34567", {{"/A.KXL", pattern(40000, 2)}, {"/B.WAV", pattern(100, 3)}},
            {{2024, 3, 2, 9, 0, 0}, {2024, 3, 3, 9, 0, 0}});
    // Every read of A's second chunk is refused: the retries do not help, the file fails.
    const auto address = m.add("/A2.KXL", pattern(40000, 2), {2024, 3, 2, 10, 0, 0});
    // 40000 bytes at 32768 a read leave 40000 - 32768 = 7232 for the second chunk. Only this exact
    // command is refused, so the first chunk still arrives and a partial copy exists when the file
    // fails.
    const std::string secondChunk = "#D,r,0," + std::to_string(address) + ",32768,7232;";
    m.meter->setAnswer(secondChunk, "#D,r,?;");
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    // The next pass takes the failed file up again within milliseconds, so its failed state (the
    // partial copy gone with it) is read from one look at the table.
    ASSERT_TRUE(r.waitFor([&] {
        // Both numbers are taken from one call of rows. Separate calls could see the file failed
        // in one and already being copied again in the other, since passes follow within
        // milliseconds.
        int downloaded = 0;
        std::vector<File> failed;
        for (auto& f : r.rows()) {
            if (f.status == FileStatus::Downloaded) ++downloaded;
            if (f.status == FileStatus::Failed) failed.push_back(std::move(f));
        }
        return downloaded == 2 && failed.size() == 1 && !std::filesystem::exists(failed[0].afdPath);
    }));
    EXPECT_TRUE(log.contains("Auto downloader failed for device: 34567, File: A2.KXL"));
    EXPECT_TRUE(log.contains("Afd removed failed file: "));
    const auto commands = m.meter->commands();
    EXPECT_GE(std::count(commands.begin(), commands.end(), secondChunk), 4);  // the read and its 3 retries
    // The meter answers again; a later pass takes the file up although a later one was copied.
    m.meter->clearAnswer(secondChunk);
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 3; }));
    EXPECT_EQ(read(r.rows("WHERE onDevicePath = '/A2.KXL'")[0].afdPath), expected(40000, 2));
    // A meter whose clock went back: its new files are older than every copied one.
    m.add("/OLD.KXL", pattern(10, 9), {2000, 1, 1, 0, 0, 0});
    // The year 2000 lies before the date of each file copied so far. A service that picked files
    // by the date of its last copy alone would pass this one over, and the wait would run out.
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 4; }));
}

TEST(AutoDownloader, AnUnpluggedMeterResumesByteForByteWhenItComesBack) {
    sim::LogCapture log;
    Rig r;
    // Not a multiple of the step: nine full chunks make 294912 bytes, and a tenth read of 5089
    // completes the file. The cut below falls well before that end.
    const std::uint64_t size = 300001;
    Meter first("34567", {});
    const std::string fileReads = "#D,r,0," + std::to_string(first.add("/BIG.WAV", pattern(size, 5))) + ",";
    int reads = 0;
    // The plug is pulled as the fourth data read is sent. Three chunks are then on disk, 3 * 32768
    // = 98304 bytes, and the fourth never arrives.
    first.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind(fileReads, 0) == 0 && ++reads == 4) first.meter->unplug();
    });
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", first.helper));
    // Waiting for the row to say "disconnected" means the transfer has given up, so the size of
    // the partial copy read below no longer changes.
    ASSERT_TRUE(r.waitFor([&] { return r.count("disconnected") == 1; }));
    EXPECT_TRUE(log.contains("Device disconnected during auto download: 34567, File: BIG.WAV"));
    // Open pages learn of it (before, the row changed and nothing was published).
    EXPECT_TRUE(r.waitFor([&] { return r.published("/BIG.WAV", "disconnected") == 1; }, 5s));
    const auto partial = std::filesystem::file_size(r.rows()[0].afdPath);
    EXPECT_EQ(partial, 3u * 32768u);
    r.service->removeDevice("34567");

    // Plugged in again: the same bytes, read on from the end of the partial copy.
    Meter again("34567", {});
    // The file goes into an empty meter just as it did the first time and gets the same address,
    // so fileReads, built from the first meter, also finds the reads of this one.
    again.add("/BIG.WAV", pattern(size, 5));
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", again.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    const auto resumed = again.meter->commands();
    const auto firstData =
        std::find_if(resumed.begin(), resumed.end(), [&](const std::string& c) { return c.rfind(fileReads, 0) == 0; });
    ASSERT_NE(firstData, resumed.end());
    // The first data read after the return has to begin at offset 98304. A read at 0 would mean
    // that the partial copy was thrown away.
    EXPECT_EQ(*firstData, fileReads + std::to_string(partial) + ",32768;");
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(size, 5));
}

TEST(AutoDownloader, AFileIsNeverCopiedTwiceAtOnce) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });  // no pass, only the request
    Meter m("34567", {});
    const std::string fileReads = "#D,r,0," + std::to_string(m.add("/A.KXL", pattern(100000, 4))) + ",";
    // Holds the first data read back until the test lets it go, which keeps the transfer open
    // while the second requests are tried. The future is shared so that the hook can wait on it by
    // reference.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> dataReads{0};
    m.meter->setCommandHook([&](const std::string& c) {
        // Only the first read waits, and for at most 20 s, so a failed assertion before the
        // release cannot block the transfer for good.
        if (c.rfind(fileReads, 0) == 0 && ++dataReads == 1) released.wait_for(20s);
    });
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
    ASSERT_EQ(tree.size(), 1u);
    // A meter the store has not taken in is answered at once, not with a copy failing later.
    EXPECT_EQ(r.service->fetchIntoStore("99999", tree[0], false), StoreFetch::MeterNotTaken);
    EXPECT_EQ(r.service->fetchIntoStore("34567", tree[0], false), StoreFetch::Started);
    ASSERT_TRUE(r.waitFor([&] { return dataReads.load() == 1; }));
    // The transfer is held inside its first read, so both ways of asking again have to be turned
    // down: the request with its own answer and the direct call with false.
    EXPECT_EQ(r.service->fetchIntoStore("34567", tree[0], false), StoreFetch::BeingDownloaded);
    EXPECT_FALSE(r.service->downloadFile("34567", tree[0], Priority::LOW));
    release.set_value();
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(100000, 4));
    auto d = r.db();
    // The finished copy has also removed its request; a row left here would be taken up again when
    // the meter's thread next starts.
    EXPECT_EQ(d->execAndGet("SELECT COUNT(*) FROM userRequestedFile").getInt(), 0);
    // "force" fetches afresh into a temporary copy that replaces the stored one when whole.
    std::ofstream(r.rows()[0].afdPath, std::ios::binary | std::ios::trunc) << "stale";
    EXPECT_EQ(r.service->fetchIntoStore("34567", tree[0], true), StoreFetch::Started);
    // The stored file now holds the 5 bytes of "stale", and its row says "downloaded" all along,
    // so a wait on the status would end at once. The size reaches 100000 only when the new copy
    // has taken its place.
    ASSERT_TRUE(r.waitFor([&] { return std::filesystem::file_size(r.rows()[0].afdPath) == 100000; }));
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(100000, 4));
}

TEST(AutoDownloader, TheSizeLimitEvictsTheOldestCopiesOfAnyMeter) {
    constexpr std::int64_t MB = 1048576;
    struct Case {
        const char* what;
        std::int64_t incoming;
        std::vector<std::string> left;  // meter paths still "downloaded"
        bool admitted;
    };
    // The seeded copies are 4, 3 and 2 MB, 9 in all, against a limit of 10. With 5 MB more the
    // total is 14; removing /A, the oldest, gives exactly 10, which still fits. One MB fits as it
    // is, and one byte more costs /A as well. A file of 11 MB could not fit even into an empty
    // store, so nothing is given up for it.
    const Case cases[] = {
        {"5 MB into 9 of 10", 5 * MB, {"/B", "/C"}, true},
        {"exactly up to the limit", 1 * MB, {"/A", "/B", "/C"}, true},
        {"one byte more", 1 * MB + 1, {"/B", "/C"}, true},
        {"larger than the limit alone", 11 * MB, {"/A", "/B", "/C"}, false},
    };
    for (const auto& c : cases) {
        Rig r;
        r.set([](json& s) { s["storageClearing"]["storage"]["enabled"] = true; });
        r.seed("OTHER", "/A", 4 * MB, "downloaded", "2024-01-01 00:00:00.000000");
        r.seed("34567", "/B", 3 * MB, "downloaded", "2024-01-02 00:00:00.000000");
        r.seed("34567", "/C", 2 * MB, "downloaded", "2024-01-03 00:00:00.000000");
        const DeviceFile incoming("N.KXL", c.incoming, FileDateTime{2024, 3, 1, 0, 0, 0}, 5);
        // The check evicts while it decides: the return value tells whether the file may come, and
        // the rows afterwards show what was removed for it.
        EXPECT_EQ(r.service->checkSizeLimit(incoming, "34567", 10 * MB), c.admitted) << c.what;
        std::vector<std::string> left;
        for (const auto& f : r.rows("WHERE status = 'downloaded' ORDER BY id")) left.push_back(f.onDevicePath);
        EXPECT_EQ(left, c.left) << c.what;
        // The other meter's row was judged by its own meter (never listed: kept as a marker).
        if (left.front() != "/A") {
            EXPECT_EQ(r.rows("WHERE onDevicePath = '/A'")[0].status, FileStatus::Deleted);
        }
    }
    sim::LogCapture log;
    Rig off;
    off.seed("34567", "/B", 3 * MB, "downloaded", "2024-01-02 00:00:00.000000");
    // 10737418240 / 1048576 = 10240, the figure in the log line. Size clearing is off in this Rig,
    // and the stored copy has to survive the check.
    EXPECT_TRUE(off.service->checkSizeLimit(DeviceFile("N", 100 * MB, {}, 5), "34567", 10737418240));
    EXPECT_TRUE(log.contains("checking size limit 10240 Mb"));
    EXPECT_EQ(off.count("downloaded"), 1);
}

TEST(AutoDownloader, TheAgeCheckRemovesOldCopiesAndPurgesMarkersOfGoneFiles) {
    sim::LogCapture log;
    Rig r;
    // With downloading off no pass copies files, so changes to the rows come from the age check
    // alone.
    r.set([](json& s) {
        s["enabled"] = false;
        s["storageClearing"]["date"]["enabled"] = true;
    });
    Meter m("34567", {{"/KEPT.KXL", pattern(10)}}, {{2024, 3, 1, 12, 0, 0}});
    const auto day = std::chrono::hours(24);
    // The limit is 365 days, so 366 is too old and 364 is not. The times are taken from r.clock,
    // the clock the service itself asks, which keeps the distance exact however long the test
    // runs.
    r.seed("34567", "/OLD", 10, "downloaded", localTimeText(r.clock - 366 * day, true));
    r.seed("34567", "/YOUNG", 10, "downloaded", localTimeText(r.clock - 364 * day, true));
    // Older than the limit, but its meter is never registered. The check belongs to one serial, so
    // this row must still be there at the end.
    r.seed("OTHER", "/OLD", 10, "downloaded", localTimeText(r.clock - 400 * day, true));
    r.seed("34567", "/GONE", 10, "deleted", "");
    r.seed("34567", "/KEPT.KXL", 10, "deleted", "", "2024-03-01 12:00:00");
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(
        r.waitFor([&] { return log.contains("Periodic old file check for device: 34567, found 1 files to delete."); }));
    // The log line tells of the old copies found; the purge of markers may come after it, so it is
    // waited for on its own.
    ASSERT_TRUE(r.waitFor([&] { return r.rows("WHERE onDevicePath = '/GONE'").empty(); }));
    std::vector<std::string> left;
    for (const auto& f : r.rows()) left.push_back(f.device_serial + f.onDevicePath + ":" + statusText(f.status));
    // /OLD and /GONE are not on the meter, so neither leaves a marker. /KEPT.KXL is still there,
    // and its "deleted" row has to stay: without it a later pass would take the file for a new one
    // and copy it again.
    EXPECT_EQ(left,
              (std::vector<std::string>{"34567/YOUNG:downloaded", "OTHER/OLD:downloaded", "34567/KEPT.KXL:deleted"}));
}

TEST(AutoDownloader, DeletingAStoredCopy) {
    Rig r;
    r.seed("34567", "/A", 10, "downloaded", "2024-01-01 00:00:00.000000");
    r.seed("34567", "/B", 10, "downloaded", "2024-01-01 00:00:00.000000");
    r.seed("34567", "/C", 10, "downloading", "");
    // The row is read before the deletion because its afdPath is needed both to ask for it and to
    // check the disk afterwards.
    const auto a = r.rows("WHERE onDevicePath = '/A'")[0];
    EXPECT_EQ(r.service->deleteFromStore("34567", a.afdPath), StoreDeletion::Deleted);
    EXPECT_FALSE(std::filesystem::exists(a.afdPath));
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/A'")[0].status, FileStatus::Deleted);
    // The row is still there as a marker, but it no longer stands for a copy, so a second deletion
    // finds nothing.
    EXPECT_EQ(r.service->deleteFromStore("34567", a.afdPath), StoreDeletion::NotFound);
    // The path is right and the serial is not: a copy can be deleted only under the meter it
    // belongs to.
    EXPECT_EQ(r.service->deleteFromStore("OTHER", r.rows("WHERE onDevicePath = '/B'")[0].afdPath),
              StoreDeletion::NotFound);
    // A copy still being written is not offered for deletion, although its file exists on disk.
    EXPECT_EQ(r.service->deleteFromStore("34567", r.rows("WHERE onDevicePath = '/C'")[0].afdPath),
              StoreDeletion::NotFound);
    {
        std::lock_guard lock(r.mutex);
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.back()["status"], "deleted");
    }
    // A copy that cannot be removed leaves its row as it was.
    const auto b = r.rows("WHERE onDevicePath = '/B'")[0];
    std::filesystem::remove(b.afdPath);
    // std::filesystem::remove refuses a folder that is not empty, so a folder with another one
    // inside, put in the copy's place, makes the deletion fail whatever rights the test runs with.
    std::filesystem::create_directories(std::filesystem::path(b.afdPath) / "inside");
    EXPECT_THROW(r.service->deleteFromStore("34567", b.afdPath), std::filesystem::filesystem_error);
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/B'")[0].status, FileStatus::Downloaded);
    // The meter deleted the file: its marker goes.
    r.service->fileDeletedFromDevice("34567", "/A");
    EXPECT_TRUE(r.rows("WHERE onDevicePath = '/A'").empty());
}

// Whether the row stays as a marker or goes, a page told of the deletion must not show the copy.
TEST(AutoDownloader, ACopyWhoseFileLeftTheMeterGoesWithItsRowAndIsPublishedAsDeleted) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    r.seed("34567", "/GONE", 10, "downloaded", "2024-01-01 00:00:00.000000");
    // Holds a file other than /GONE, so the listing made below is not empty and yet shows that
    // /GONE has left the meter.
    Meter m("34567", {{"/C.KXL", pattern(100, 3)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    // A copy made now leaves the meter's listing in place: /GONE is not in it.
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
    // Called directly, downloadFile copies on the test's own thread, so the copy and the listing
    // it leaves are there when it returns.
    ASSERT_TRUE(r.service->downloadFile("34567", tree.at(0), Priority::MEDIUM));
    const auto gone = r.rows("WHERE onDevicePath = '/GONE'").at(0);
    EXPECT_EQ(r.service->deleteFromStore("34567", gone.afdPath), StoreDeletion::Deleted);
    // Here the service knows the meter's files and can drop the row. In DeletingAStoredCopy no
    // meter was listed, and the row stayed as a marker.
    EXPECT_TRUE(r.rows("WHERE onDevicePath = '/GONE'").empty());
    std::lock_guard lock(r.mutex);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back()["onDevicePath"], "/GONE");
    EXPECT_EQ(r.progress.back()["status"], "deleted");
}

TEST(AutoDownloader, AFullDiskFailsTheFileAndTheThreadGoesOn) {
    sim::LogCapture log;
    Rig r;
    r.setAppend([](const std::filesystem::path&, const Bytes&) {
        throw std::system_error(ENOSPC, std::generic_category(), "writing");
    });
    Meter m("34567", {{"/A.KXL", pattern(100)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("failed") == 1; }));
    // The log line is waited for separately, since it need not be written by the time the row says
    // "failed".
    EXPECT_TRUE(r.waitFor([&] { return log.contains("with error: No disk space left."); }));
    // An empty function brings back the plain write. Nothing is registered anew, so the copy that
    // follows shows that the same thread went on and took the failed file up again.
    r.setAppend({});
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
}

TEST(AutoDownloader, OrdinaryErrorsDoNotEndTheDownloadThread) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["filters"]["startDate"] = "not a date"; });
    Meter m("34567", {{"/A.KXL", pattern(100)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    // Two failed passes are needed as proof: the second can only happen if the thread outlived the
    // first error.
    ASSERT_TRUE(r.waitFor([&] { return log.count("Auto download pass failed for device: 34567") >= 2; }));
    r.set([](json& s) { s["filters"]["startDate"] = "2024-01-01"; });
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    EXPECT_EQ(r.service->runningDeviceThreads(), 1u);
}

TEST(AutoDownloader, TheStoreFolderSetting) {
    struct Case {
        const char* what;
        json setting;
        std::string folder;  // below the data folder
    };
    // A setting that is not a text falls back to the folder "afd", and a relative text is placed
    // below the base path. canonical throws for a folder that does not exist, so the comparison
    // also shows that the service created it.
    const Case cases[] = {
        {"null", json(), "afd"},
        {"a number", 5, "afd"},
        {"relative", "copies/x", "copies/x"},
    };
    for (const auto& c : cases) {
        Rig r(32768, c.setting);
        EXPECT_EQ(r.store(), std::filesystem::canonical(r.dir / c.folder)) << c.what;
        EXPECT_TRUE(r.service->available());
    }
    test::TempDir dir("afd-file");
    // A plain file where the store folder should be: the folder cannot be made, so the service
    // comes up without a store.
    std::ofstream(dir / "plain") << "x";
    autoDownloader::Seams seams;
    seams.basePath = dir.path();
    seams.settings = [] { return json::object(); };
    autoDownloader broken((dir / "plain").string(), (dir / "database.db").string(), std::make_shared<DownloadStep>(),
                          seams);
    EXPECT_FALSE(broken.available());
    // Without a store the meter is turned away before its helper is of any use, which is why a
    // null one will do here.
    EXPECT_FALSE(broken.registerDevice("34567", "KX17", nullptr));
    EXPECT_THROW(broken.listStoredFiles({}), std::runtime_error);
}

// A folder accepted when it was set can lead into one of the service's own folders by a link made
// since, where its copies would be served without a login: the next start leaves the store off,
// says why, and touches neither the folder nor the rows. Before, the store was used there.
TEST(AutoDownloader, AStoredFolderThatLeadsIntoTheServicesOwnIsRefusedAtStart) {
    Rig r;
    r.seed("34567", "/A", 10, "downloaded", "2024-01-02 00:00:00.000000");
    const auto pages = r.dir / "static";
    std::filesystem::create_directories(pages / "copies");
    // The rule forbids the pages folder. It is handed to the service when it starts, so it takes
    // effect with the restart below and not before.
    r.folderRule = DownloadFolderRule(r.dir.path(), {}, {pages});
    r.restart();
    ASSERT_TRUE(r.service->available()) << "the folder as it was set";
    EXPECT_EQ(r.count("downloaded"), 1);

    // The service is stopped before its folder is moved, so nothing is open or being written there
    // during the swap. restart shuts it down a second time, which does no harm.
    r.service->shutdown();
    std::filesystem::rename(r.dir / "store", r.dir / "store-before");
    // The setting keeps its text and only what lies behind the path changes. A check that compared
    // the text alone would still accept it, so the link has to be followed.
    std::filesystem::create_directory_symlink(pages / "copies", r.dir / "store");
    sim::LogCapture log;
    r.restart();
    EXPECT_FALSE(r.service->available());
    EXPECT_TRUE(log.contains(
        " - ERROR - The download store is not available, automatic download is off: The download "
        "folder " +
        (r.dir / "store").string() + " must not be or lie inside " + std::filesystem::canonical(pages).string()))
        << log.text();
    EXPECT_FALSE(r.service->registerDevice("34567", "KX17", Meter("34567", {}).helper));
    EXPECT_TRUE(std::filesystem::is_empty(pages / "copies"));
    // The copy cannot be found under the path now, but its row has to stay "downloaded" so that it
    // counts again once the folder is put right.
    EXPECT_EQ(r.count("downloaded"), 1) << "a copy not found there is not taken for deleted";
}

TEST(AutoDownloader, StorePathsStayInsideTheStore) {
    // A component is one name of a path: empty text, the two dot names, either kind of slash and
    // control characters are refused, since each could change the folder or spoil a line of the
    // log.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "\x7f"}) EXPECT_FALSE(safeStoreComponent(bad)) << bad;
    EXPECT_TRUE(safeStoreComponent("M0001_2024-03-01_12-00-00.DAT"));
    const std::filesystem::path store = "/srv/afd";
    EXPECT_EQ(storeFolderFor(store, "34567", "/L001/SUB"), std::filesystem::path("/srv/afd/34567/L001/SUB"));
    EXPECT_EQ(storeFolderFor(store, "34567", "/"), std::filesystem::path("/srv/afd/34567"));
    // Steps upwards, empty parts and a slash at the end are refused and not tidied up:
    // "/L001/../../x" gives no folder at all.
    for (const char* folder : {"/../..", "/L001/../../x", "/a//b", "/a/"}) {
        EXPECT_FALSE(storeFolderFor(store, "34567", folder)) << folder;
    }
    EXPECT_FALSE(storeFolderFor(store, "..", "/"));
    EXPECT_FALSE(insideStore(store, "/srv/afd"));
    // The text "/srv/afd" is a prefix of "/srv/afdx/a", yet the folder is another one, so the
    // comparison has to go by whole path components. The store folder itself does not count as
    // inside either.
    EXPECT_FALSE(insideStore(store, "/srv/afdx/a"));
    EXPECT_TRUE(insideStore(store, "/srv/afd/34567/a"));
    Rig r;
    // The serial becomes a folder name below the store, so one that leads out of it is refused at
    // registration.
    EXPECT_FALSE(r.service->registerDevice("../escape", "KX17", Meter("../escape", {}).helper));
}

TEST(AutoDownloader, TheListingGroupsEveryMeterButSkippedRows) {
    Rig r;
    r.seed("34567", "/L/A.KXL", 10, "downloaded", "2024-01-01 00:00:05.250000");
    r.seed("34567", "/B.WAV", 10, "deleted", "");
    r.seed("34567", "/C.KXL", 10, "disconnected", "");
    r.seed("34567", "/D.KXL", 10, "failed", "");
    r.seed("ONLYCUT", "/E.KXL", 10, "disconnected", "");
    r.seed("SKIPPED", "/F.KXL", 10, "skipped", "");
    const auto all = r.service->listStoredFiles({});
    // Three serials have rows, but the single one of SKIPPED is left out and an entry without
    // files is not listed, which leaves two.
    ASSERT_EQ(all.size(), 2u);
    // The order of the meters is not part of what is tested, so the entry is picked by its serial.
    const auto& meter = all[0]["serial"] == "34567" ? all[0] : all[1];
    ASSERT_EQ(meter["files"].size(), 4u);
    EXPECT_EQ(meter["files"][0]["path"], "/L/A.KXL");
    // The fraction of a second kept in the row is cut off in the listing.
    EXPECT_EQ(meter["files"][0]["dateDownloaded"], "2024-01-01 00:00:05");
    EXPECT_EQ(meter["files"][1]["status"], "deleted");
    EXPECT_TRUE(meter["files"][1]["dateDownloaded"].is_null());
    // The whole text is compared, so an added, missing or moved key shows: a failed file has
    // neither a download time nor a stored path.
    EXPECT_EQ(meter["files"][2].dump(),
              R"({"path":"/D.KXL","size":10,"dateCreated":"2024-03-01 12:00:00","status":"failed"})");
    // The cut-off copy comes last although its row is older than that of the failed file. Its
    // downloadedSize is the 10 bytes seeded on disk.
    EXPECT_EQ(meter["files"][3]["downloadedSize"], 10);
    EXPECT_TRUE(meter["afdSyncDate"].is_null());
    const auto kxl = r.service->listStoredFiles({".KXL"});
    const auto& narrowed = kxl[0]["serial"] == "34567" ? kxl[0] : kxl[1];
    EXPECT_EQ(narrowed["files"].size(), 3u);  // B.WAV left out; failed and cut-off ones stay
}

// --- deletion on the meter, recordings, requests at thread start, several writers -------------

bool deletedOnMeter(const Meter& m, const std::string& name) {
    const auto commands = m.meter->commands();
    // The meter records its commands as sent, so the whole text with the closing semicolon is
    // compared; a longer name that begins the same does not match.
    return std::find(commands.begin(), commands.end(), "#D,e," + name + ";") != commands.end();
}

TEST(AutoDownloader, DeleteAfterDownloadOnlyLetsAWholeFlushedCopyFreeTheMetersFile) {
    struct Case {
        const char* what;
        bool refuseSecondChunk;
        bool dropLastByte;  // the store keeps one byte less of every chunk
        const char* status;
        bool deleted;
    };
    // The meter's file may go only in the first case. The other two end as "failed" in different
    // ways: by an error during the transfer, and by a size that is wrong although each read was
    // answered.
    const Case cases[] = {
        {"a whole copy", false, false, "downloaded", true},
        {"a chunk the meter refuses", true, false, "failed", false},
        {"a copy shorter than the file", false, true, "failed", false},
    };
    for (const auto& c : cases) {
        sim::LogCapture log;
        Rig r;
        r.set([](json& s) { s["deleteAfterDownload"] = true; });
        if (c.dropLastByte) {
            // 40000 bytes arrive in two chunks and each loses one byte, so the copy ends at 39998.
            // No error is raised on the way; comparing the sizes at the end is what has to catch
            // it.
            r.setAppend([](const std::filesystem::path& p, const Bytes& b) {
                std::ofstream out(p, std::ios::binary | std::ios::app);
                out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size() - 1));
            });
        }
        Meter m("34567", {});
        const auto address = m.add("/A.KXL", pattern(40000, 2), {2024, 3, 2, 9, 0, 0});
        if (c.refuseSecondChunk) m.meter->setAnswer("#D,r,0," + std::to_string(address) + ",32768,7232;", "#D,r,?;");
        ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper)) << c.what;
        ASSERT_TRUE(r.waitFor([&] { return r.count(c.status) == 1; })) << c.what;
        // A failed file is taken again by the next passes: none of them lets the meter's file go.
        ASSERT_TRUE(r.waitFor([&] { return log.count("files to download") >= 5; })) << c.what;
        EXPECT_EQ(deletedOnMeter(m, "A.KXL"), c.deleted) << c.what;
        if (c.deleted) {
            EXPECT_EQ(read(r.rows()[0].afdPath), expected(40000, 2)) << c.what;
            // The copy was whole before the meter was asked.
            const auto commands = m.meter->commands();
            // Searching from the back finds the last time this chunk was read. base() of a reverse
            // iterator points one past the element found, so with that read at index i the
            // comparison below asks for i + 1 to be smaller than the index of the deletion.
            const auto lastRead =
                std::find(commands.rbegin(), commands.rend(), "#D,r,0," + std::to_string(address) + ",32768,7232;");
            const auto deletion = std::find_if(commands.begin(), commands.end(),
                                               [](const std::string& x) { return x.rfind("#D,e,", 0) == 0; });
            EXPECT_LT(std::distance(commands.begin(), lastRead.base()), std::distance(commands.begin(), deletion));
        }
    }
}

TEST(AutoDownloader, AGrowingRecordingIsFollowedUntilItIsClosedAndOnlyThenDeletedOnTheMeter) {
    Rig r;
    r.set([](json& s) { s["deleteAfterDownload"] = true; });
    Meter m("34567", {});
    // Starts at 30000 bytes and grows by 20000 with each call of grow: 50000, 70000, 90000, and
    // then 100000, where it ends. The seed 6 returns in the comparisons with expected.
    auto recording = std::make_shared<sim::GrowingContent>(100000, 20000, sim::SimFill::noise, 6, 30000);
    const auto address = m.add("/REC.WAV", recording, {2024, 3, 2, 9, 0, 0});
    m.meter->updateModel([](sim::SimModel& model) { model.running = true; });
    const auto grow = [&] { m.meter->withFileSystem([&](sim::SimFileSystem&) { recording->recordingQueried(true); }); };
    // Status, existence and size are checked together on one look at the rows. The size alone
    // would also fit a copy already marked as complete.
    const auto copied = [&](std::uint64_t size) {
        const auto rows = r.rows();
        return rows.size() == 1 && rows[0].status == FileStatus::Current && std::filesystem::exists(rows[0].afdPath) &&
               std::filesystem::file_size(rows[0].afdPath) == size;
    };
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    // While it is recorded the copy follows it and stays "current", never "downloaded".
    ASSERT_TRUE(r.waitFor([&] { return copied(30000); }));
    grow();
    ASSERT_TRUE(r.waitFor([&] { return copied(50000); }));
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(50000, 6));
    // Two steps at once: whether a pass sees 70000 in between or not, the copy has to arrive at
    // 90000.
    grow();
    grow();
    ASSERT_TRUE(r.waitFor([&] { return copied(90000); }));
    EXPECT_EQ(r.count("downloaded"), 0);
    EXPECT_FALSE(deletedOnMeter(m, "REC.WAV"));
    // Its last bytes, then the meter stops measuring: the closed file is complete.
    grow();
    // Growth comes first and the end of measuring second. The other way round, a pass could find
    // the meter idle with the file at 90000 bytes and take it for complete.
    m.meter->updateModel([](sim::SimModel& model) { model.running = false; });
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(100000, 6));
    ASSERT_TRUE(r.waitFor([&] { return deletedOnMeter(m, "REC.WAV"); }));
    // Every byte was read once: each pass went on from the end of the copy.
    std::int64_t fetched = 0;
    // Each entry has the form "offset,length;", and stoll stops at the semicolon. Each offset has
    // to equal the bytes fetched so far, which rules out gaps and double reads alike.
    for (const auto& reply : readsAt(m, address)) {
        const auto comma = reply.find(',');
        EXPECT_EQ(std::stoll(reply.substr(0, comma)), fetched) << reply;
        fetched += std::stoll(reply.substr(comma + 1));
    }
    EXPECT_EQ(fetched, 100000);
}

TEST(AutoDownloader, RequestedFilesAreFetchedWhenTheDownloadThreadStarts) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });  // only the requests move
    {
        // The connection lives in its own block and is closed before the meter is registered, so
        // it cannot get in the way of the service's writes.
        auto d = r.db();
        d->exec(
            "INSERT INTO userRequestedFile (device_serial, path) VALUES ('34567', '/A.KXL'), "
            "('34567', '/GONE.KXL'), ('OTHER', '/A.KXL')");
    }
    Meter m("34567", {{"/A.KXL", pattern(70000, 7)}, {"/B.KXL", pattern(10, 8)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    // /B.KXL is on the meter too, but nobody asked for it and downloading is off, so a single row
    // is expected.
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    EXPECT_EQ(r.rows()[0].onDevicePath, "/A.KXL");
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(70000, 7));
    EXPECT_TRUE(log.contains("User requested file not found on device: 34567, path: /GONE.KXL"));
    // The fulfilled request goes; the one not found and the other meter's stay for a later start.
    auto d = r.db();
    // Serial and path are joined into one text, so the two columns can be compared as a simple
    // list.
    SQLite::Statement left(*d, "SELECT device_serial || path FROM userRequestedFile ORDER BY id");
    std::vector<std::string> paths;
    while (left.executeStep()) paths.push_back(left.getColumn(0).getString());
    EXPECT_EQ(paths, (std::vector<std::string>{"34567/GONE.KXL", "OTHER/A.KXL"}));
}

TEST(AutoDownloader, ARequestCutShortIsResumedAfterARestartWithoutASecondCopy) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    const std::uint64_t size = 200000;
    Meter first("34567", {});
    const auto address = first.add("/A.KXL", pattern(size, 9));
    const std::string fileReads = "#D,r,0," + std::to_string(address) + ",";
    std::atomic<int> reads{0};
    // The third read pulls the plug, which leaves two chunks, 2 * 32768 = 65536 bytes, in the
    // partial copy.
    first.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind(fileReads, 0) == 0 && ++reads == 3) first.meter->unplug();
    });
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", first.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *first.helper).FolderFlat();
    ASSERT_EQ(r.service->fetchIntoStore("34567", tree.at(0), false), StoreFetch::Started);
    const bool cut = r.waitFor(
        [&] {
            // Checks both that the meter is gone and that the two chunks are on disk; the restart
            // must find exactly this state, or the offset expected further down would not hold.
            return first.meter->unplugged() && !r.rows().empty() &&
                   std::filesystem::file_size(r.rows()[0].afdPath) == 2u * 32768u;
        },
        3s);
    ASSERT_TRUE(cut);
    // The process ends with the request open; the next one starts with it "disconnected".
    r.restart();
    EXPECT_EQ(r.rows()[0].status, FileStatus::Disconnected);
    // Now the open request and the ordinary pass both want /A.KXL as soon as the meter is back.
    // Only one of them may copy it.
    r.set([](json& s) { s["enabled"] = true; });  // the pass wants the same file as the request
    Meter again("34567", {});
    again.add("/A.KXL", pattern(size, 9));
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", again.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(size, 9));
    auto d = r.db();
    EXPECT_EQ(d->execAndGet("SELECT COUNT(*) FROM userRequestedFile").getInt(), 0);
    const auto resumed = readsAt(again, address);
    ASSERT_FALSE(resumed.empty());
    // Reading goes on at 65536. The line after it counts this same read: a second transfer of the
    // file would have sent it again or started elsewhere.
    EXPECT_EQ(resumed.front(), std::to_string(2 * 32768) + ",32768;");
    EXPECT_EQ(std::count(resumed.begin(), resumed.end(), resumed.front()), 1);
}

// A second connection that holds the write lock for a while, as another writer of the service does.
class WriteLockHolder {
public:
    // BEGIN IMMEDIATE takes SQLite's write lock at once and not at the first write, so the lock is
    // held when the constructor returns. The thread commits after the given time, while the caller
    // goes on against the locked database.
    WriteLockHolder(const std::string& db_path, std::chrono::milliseconds hold) {
        db_ = openDownloadDatabase(db_path);
        db_->exec("BEGIN IMMEDIATE");
        // Leaves the values as they are, yet makes the transaction a real write.
        db_->exec("UPDATE syncdate SET lastSyncDate = lastSyncDate");
        thread_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            db_->exec("COMMIT");
        });
    }
    // Waits for the commit, so leaving the block of a holder means that the lock is free again. It
    // also keeps db_ alive until the thread has finished with it.
    ~WriteLockHolder() { thread_.join(); }

private:
    std::unique_ptr<SQLite::Database> db_;
    std::thread thread_;
};

TEST(AutoDownloader, WritersThatMeetOnTheDatabaseWaitForEachOther) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    r.seed("34567", "/A", 10, "downloaded", "2024-01-01 00:00:00.000000");
    r.seed("34567", "/B", 10, "deleted", "");
    r.seed("34567", "/D", 10, "downloading", "");
    Meter m("34567", {{"/C.KXL", pattern(100, 3)}});
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    // The steps run in this order on one database: registering has to come before the fetch, which
    // needs the meter, and /D is still "downloading" when the meter's open rows are closed.
    const Step steps[] = {
        {"deleting from the store",
         [&] {
             EXPECT_EQ(r.service->deleteFromStore("34567", r.rows("WHERE onDevicePath = '/A'")[0].afdPath),
                       StoreDeletion::Deleted);
         }},
        {"a file deleted on the meter", [&] { r.service->fileDeletedFromDevice("34567", "/B"); }},
        {"registering", [&] { ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper)); }},
        {"the meter's open rows", [&] { r.service->deviceDisconnected("34567"); }},
        {"a fetch into the store",
         [&] {
             const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
             // The direct call copies on the test's thread, so its first write to the database
             // meets the held lock.
             EXPECT_TRUE(r.service->downloadFile("34567", tree.at(0), Priority::MEDIUM));
         }},
    };
    for (const auto& step : steps) {
        {
            // Taken anew for each step. Its 200 ms lie within the time a connection waits for a
            // busy database, so each step should be delayed and none should fail.
            WriteLockHolder other(r.service->db_path(), 200ms);
            step.run();
        }
        EXPECT_FALSE(log.contains("locked")) << step.what;
    }
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/A'")[0].status, FileStatus::Deleted);
    EXPECT_TRUE(r.rows("WHERE onDevicePath = '/B'").empty());
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/D'")[0].status, FileStatus::Disconnected);
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/C.KXL'").at(0).status, FileStatus::Downloaded);
}

TEST(AutoDownloader, TwoMetersAndAClientWriteAtOnceWithoutLosingARow) {
    sim::LogCapture log;
    Rig r;
    constexpr int kFiles = 30;
    std::vector<std::unique_ptr<Meter>> meters;
    std::vector<std::vector<std::uint32_t>> addresses(2);
    for (const char* serial : {"11111", "22222"}) {
        auto m =
            std::make_unique<Meter>(serial, std::vector<std::pair<std::string, std::shared_ptr<sim::SimContent>>>{});
        for (int i = 0; i < kFiles; ++i) {
            // The index is the number of meters made so far, since m joins the list only after the
            // loop. File i has 1000 + i bytes and seed i + 1, so no two files of a meter are alike
            // and a mix-up shows in the contents.
            addresses[meters.size()].push_back(m->add("/F" + std::to_string(i) + ".KXL",
                                                      pattern(1000 + static_cast<std::uint64_t>(i), i + 1),
                                                      {2024, 3, 1, 12, i / 60, i % 60}));
        }
        meters.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < meters.size(); ++i) {
        ASSERT_TRUE(r.service->registerDevice(i == 0 ? "11111" : "22222", "KX17", meters[i]->helper));
    }
    // A client asks for the second meter's files into the store and lists the store meanwhile.
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *meters[1]->helper).FolderFlat();
    for (const auto& file : tree) {
        // The answer is not checked: the ordinary pass may have copied the file already or be
        // copying it now, and each outcome is allowed as long as the file is read once.
        r.service->fetchIntoStore("22222", file, false);
        r.service->listStoredFiles({});
    }
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 2 * kFiles; }, 60s)) << r.rows().size();
    EXPECT_EQ(r.rows().size(), 2u * kFiles);
    EXPECT_FALSE(log.contains("locked"));
    EXPECT_FALSE(log.contains("Auto downloader failed"));
    EXPECT_FALSE(log.contains("Download into the store failed"));
    for (std::size_t i = 0; i < meters.size(); ++i) {
        // One transfer per file: each file was read once, in one chunk.
        for (const auto address : addresses[i]) EXPECT_EQ(readsAt(*meters[i], address).size(), 1u) << address;
    }
    for (const auto& f : r.rows()) {
        // "/F12.KXL" without its first two characters is "12.KXL", of which stoi reads 12. The
        // number gives back the size and seed the file was made with.
        const int i = std::stoi(f.onDevicePath.substr(2));
        EXPECT_EQ(read(f.afdPath), expected(1000 + static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i + 1)))
            << f.afdPath;
    }
}

// "Copy again" of a stored file: the new copy is made beside the whole one, which stays the
// row's, whole and served while the new one is made, after an unplug cut it, and when it ends
// short; progress counts the bytes of the new copy.
TEST(AutoDownloader, ACopyMadeAgainLeavesTheStoredCopyWholeAndServedUntilItIsWhole) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    constexpr std::uint64_t kSize = 200000;
    Meter first("34567", {});
    const std::string fileReads = "#D,r,0," + std::to_string(first.add("/A.KXL", pattern(kSize, 4))) + ",";
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", first.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *first.helper).FolderFlat();
    ASSERT_EQ(r.service->fetchIntoStore("34567", tree.at(0), false), StoreFetch::Started);
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1; }));
    const File whole = r.rows()[0];
    // The new copy is written under the stored name with ".part" added, in the same folder.
    const std::string part = whole.afdPath + ".part";
    // Asks the way a client would and compares the contents, so a row that says "downloaded" over
    // a cut or mixed file does not pass.
    const auto servedWhole = [&] {
        if (!r.service->isFileDownloaded("34567", "/A.KXL")) return false;
        const auto stored = r.service->openDownloadedFile("34567", "/A.KXL");
        return std::string(std::istreambuf_iterator<char>(*stored.content), {}) == expected(kSize, 4);
    };
    const auto row = [&] { return r.rows()[0]; };

    // Looked at from the new copy's third read of the meter, which then goes away.
    std::atomic<int> reads{0};
    std::atomic<bool> servedMeanwhile{false};
    // Set after the first copy has ended, so the count starts with the forced one. At its third
    // read two chunks are in the new file, 65536 bytes, and the old copy has to be served still;
    // then the meter is unplugged.
    first.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind(fileReads, 0) != 0 || ++reads != 3) return;
        servedMeanwhile =
            servedWhole() && row().status == FileStatus::Downloaded && std::filesystem::file_size(part) == 2u * 32768u;
        first.meter->unplug();
    });
    // Remembers how many events came before, so those of the first copy, which had no stored one
    // beside it, stay out of the checks below.
    const std::size_t before = [&] {
        std::lock_guard lock(r.mutex);
        return r.progress.size();
    }();
    ASSERT_EQ(r.service->fetchIntoStore("34567", tree.at(0), true), StoreFetch::Started);
    ASSERT_TRUE(r.waitFor([&] { return r.published("/A.KXL", "disconnected") == 1; }));
    EXPECT_TRUE(servedMeanwhile);
    // After the cut the row keeps its status and its download time, and the unfinished file is
    // gone. The disconnection shows in the events and not in the row.
    EXPECT_TRUE(servedWhole());
    EXPECT_EQ(row().status, FileStatus::Downloaded);
    EXPECT_EQ(row().dateDownloaded, whole.dateDownloaded);
    EXPECT_FALSE(std::filesystem::exists(part));
    {
        std::lock_guard lock(r.mutex);
        std::vector<json> told(r.progress.begin() + static_cast<std::ptrdiff_t>(before), r.progress.end());
        ASSERT_FALSE(told.empty());
        for (const auto& event : told) {
            // Each event names the file being written and the time of the copy still stored, so a
            // page can show both without looking at the row.
            EXPECT_EQ(event.value("copyPath", ""), part) << event.dump();
            EXPECT_EQ(event.value("storedCopyDownloaded", ""), *whole.dateDownloaded) << event.dump();
        }
        EXPECT_EQ(told.front().value("status", ""), "downloading");
        EXPECT_EQ(told.back().value("status", ""), "disconnected");
    }

    // Plugged in again, the request goes on and its copy takes the place of the stored one.
    {
        std::lock_guard lock(r.mutex);
        // Rig's clock stands still by itself. Without this step the renewed copy would get the
        // same download time as the first, and the wait below, which looks for a different one,
        // could not end.
        r.clock += std::chrono::hours(1);
    }
    Meter again("34567", {});
    again.add("/A.KXL", pattern(kSize, 4));
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", again.helper));
    ASSERT_TRUE(r.waitFor([&] { return row().dateDownloaded != whole.dateDownloaded; }));
    EXPECT_EQ(row().status, FileStatus::Downloaded);
    EXPECT_TRUE(servedWhole());
    EXPECT_FALSE(std::filesystem::exists(part));
    const File renewed = row();

    // A new copy that ends short of the file leaves the stored one as it was.
    r.setAppend([](const std::filesystem::path& p, const Bytes& b) {
        // Writes to the new copy are dropped without an error, so the transfer runs to its end and
        // finds 0 bytes where 200000 should be.
        if (p.extension() == ".part") return;
        std::ofstream(p, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    });
    ASSERT_EQ(r.service->fetchIntoStore("34567", tree.at(0), true), StoreFetch::Started);
    ASSERT_TRUE(r.waitFor([&] { return log.contains("the stored copy holds 0 bytes"); }));
    // The log line may come before the worker has cleaned up. Waiting until none runs makes the
    // checks of the row final.
    ASSERT_TRUE(r.waitFor([&] { return r.service->runningRequestWorkers() == 0; }));
    EXPECT_EQ(row().status, FileStatus::Downloaded);
    EXPECT_EQ(row().dateDownloaded, renewed.dateDownloaded);
    EXPECT_TRUE(servedWhole());
}

// Each operation opens its own connection, but only a few are open at once: SQLite keeps the
// descriptor of a connection closed while another one holds the file locked, so a burst of
// store requests left as many descriptors as it had connections at once, long after.
TEST(AutoDownloader, ABurstOfStoreRequestsLeavesAFewDescriptorsOfTheDatabase) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    constexpr int kRequests = 32;
    for (int i = 0; i < kRequests; ++i) {
        r.seed("34567", "/F" + std::to_string(i) + ".KXL", 10, "downloaded", "2024-01-01 00:00:00.000000");
    }
    // The links below /proc/self/fd name the real file, so the database path is resolved first, or
    // the comparison would fail in a temporary folder reached through a link.
    const auto database = std::filesystem::canonical(r.service->db_path());
    const auto descriptors = [&] {
        std::size_t n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor can be closed between being listed and being read. The error is taken
            // up here and gives an empty path, which is not counted.
            std::error_code ec;
            n += std::filesystem::read_symlink(fd.path(), ec) == database ? 1 : 0;
        }
        return n;
    };
    // A connection that stays open keeps the file locked, as a long operation's does.
    auto reader = openDownloadDatabase(r.service->db_path());
    reader->execAndGet("SELECT COUNT(*) FROM file");
    std::size_t most = 0;
    {
        // The requests meet at the write lock, as they do behind a slow commit.
        WriteLockHolder other(r.service->db_path(), 1500ms);
        std::vector<std::jthread> clients;
        for (const auto& stored : r.rows()) {
            // The path is copied into the thread, because stored belongs to the loop and is gone
            // before the thread may use it.
            clients.emplace_back([&r, afdPath = stored.afdPath] { r.service->deleteFromStore("34567", afdPath); });
        }
        ASSERT_TRUE(r.waitFor([&] {
            // Measured on each look while the clients wait, so the highest count during the burst
            // is kept and not just the one at its end.
            most = std::max(most, descriptors());
            return r.count("deleted") == kRequests;
        }));
    }
    // Besides the service's own: the reader's, the lock holder's and this test's lookups.
    EXPECT_LE(most, DownloadDatabase::kConnectionsAtOnce + 3);
    EXPECT_LE(descriptors(), DownloadDatabase::kConnectionsAtOnce + 3);
}

// A writer kept out longer than the connection's busy wait, as behind a slow card's commit,
// waits on: no registration, request, copy, deletion or sync date is lost or failed for it. The
// lock is taken as the first copy has just ended, before its pass records it.
TEST(AutoDownloader, AWriteKeptOutBeyondTheBusyWaitWaitsAndNothingIsLost) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    r.seed("34567", "/OLD.KXL", 10, "downloaded", "2024-01-01 00:00:00.000000");
    Meter first("34567", {});
    // B is an hour older than A and is therefore copied first by the pass. The contents follow one
    // rule, 2000 + 1000 * seed bytes, so B has 4000, A 3000 and C 5000; the check at the end
    // relies on it.
    const auto addressOfB = first.add("/B.KXL", pattern(4000, 2), {2024, 3, 1, 12, 0, 0});
    first.add("/A.KXL", pattern(3000, 1), {2024, 3, 1, 13, 0, 0});
    Meter second("45678", {{"/C.KXL", pattern(5000, 3)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", first.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *first.helper).FolderFlat();
    const auto a = std::find_if(tree.begin(), tree.end(), [](const DeviceFile& f) { return f.name() == "A.KXL"; });
    ASSERT_NE(a, tree.end());
    const std::string old = r.rows("WHERE onDevicePath = '/OLD.KXL'").at(0).afdPath;
    std::atomic<bool> registered{false};
    std::atomic<bool> fetched{false};
    std::atomic<bool> deleted{false};
    std::unique_ptr<WriteLockHolder> other;
    std::vector<std::jthread> writers;
    std::atomic<bool> taken{false};
    r.bus.register_(EventName::AFD_DOWNLOAD_PROGRESS, [&](const Json& file) {
        // The handler acts on the first "downloaded" event of /B.KXL and lets all others pass.
        // exchange sets the flag and returns its old value in one step, so a second event cannot
        // start the writers again.
        if (file.value("onDevicePath", "") != "/B.KXL" || file.value("status", "") != "downloaded" ||
            taken.exchange(true)) {
            return;
        }
        // Runs on the thread that publishes, so the lock is already taken when the pass goes on to
        // record its copy. The 6.5 s outlast the 5 s wait, so a writer that tried only once would
        // fail.
        other = std::make_unique<WriteLockHolder>(r.service->db_path(), 6500ms);  // the busy wait is 5 s
        writers.emplace_back([&] { registered = r.service->registerDevice("45678", "KX17", second.helper); });
        writers.emplace_back([&] {
            // An exception that left a thread's function would end the whole test process, so it
            // is turned into a failure of this test.
            try {
                fetched = r.service->fetchIntoStore("34567", *a, false) == StoreFetch::Started;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        writers.emplace_back([&] {
            try {
                deleted = r.service->deleteFromStore("34567", old) == StoreDeletion::Deleted;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    });
    // Switched on last: the handler has to be in place before the pass can publish the end of B.
    r.set([](json& s) { s["enabled"] = true; });
    // B and A from the first meter and C from the second. /OLD.KXL was counted at the start but is
    // deleted by one of the writers.
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 3; }, 60s)) << r.rows().size();
    // Destroying the threads joins them, so the three flags are final when they are read. The
    // holder is joined after them.
    writers.clear();
    other.reset();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(fetched);
    EXPECT_TRUE(deleted);
    for (const auto& f : r.rows("WHERE status = 'downloaded'")) {
        const int seed = f.onDevicePath == "/A.KXL" ? 1 : f.onDevicePath == "/B.KXL" ? 2 : 3;
        EXPECT_TRUE(read(f.afdPath) == expected(static_cast<std::uint64_t>(2000 + 1000 * seed), seed))
            << f.onDevicePath;
    }
    EXPECT_EQ(readsAt(first, addressOfB).size(), 1u);  // copied once
    // The date is written when the pass ends, which can be later than the last copy, so it is
    // waited for.
    ASSERT_TRUE(r.waitFor([&] {
        auto d = r.db();
        return d->execAndGet("SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = '34567'")
                   .getString() == "2024-03-01 12:00:00";  // B's: A is the request's
    }));
    // The request may have been recorded after the pass copied A: its own copy then ends it.
    EXPECT_TRUE(r.waitFor([&] { return r.db()->execAndGet("SELECT COUNT(*) FROM userRequestedFile").getInt() == 0; }));
    for (const char* fault : {"locked", "initialization failed", "Auto downloader failed",
                              "Download into the store failed", "Auto download pass failed", "Afd could not"}) {
        EXPECT_FALSE(log.contains(fault)) << fault;
    }
}

}  // namespace
}  // namespace orva

namespace orva {
namespace {

using namespace afdtest;

// --- the store folder, the database file, the limits and the age checks ------------------------

TEST(AutoDownloader, CopiesOfAnEarlierStoreFolderStayServedListedDeletableAndCounted) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    r.seed("34567", "/A.KXL", 10, "downloaded", "2024-01-01 00:00:00.000000");
    r.seed("34567", "/B.KXL", 20, "downloaded", "2024-01-01 00:00:00.000000");
    r.seed("34567", "/C.KXL", 32768, "disconnected", "");  // a partial copy, cut off
    r.seed("34567", "/D.KXL", 5, "downloaded", "2024-01-01 00:00:00.000000");
    const auto earlier = r.store();
    // Rows are read before the restart, since their paths in the earlier folder are what the
    // service must still honour later.
    const File a = r.rows("WHERE onDevicePath = '/A.KXL'")[0];
    const File b = r.rows("WHERE onDevicePath = '/B.KXL'")[0];
    const File c = r.rows("WHERE onDevicePath = '/C.KXL'")[0];
    // A row whose path is not named as its file's copy is never served or removed.
    const auto foreign = r.dir / "elsewhere.txt";
    std::ofstream(foreign) << "not a copy";
    // The row still says "downloaded" but points to a file that the service did not name. Such a
    // path must not turn into a way to read or delete other files.
    r.db()->exec("UPDATE file SET afdPath = '" + foreign.string() + "' WHERE onDevicePath = '/D.KXL'");

    r.restart(json((r.dir / "store2").string()));
    ASSERT_NE(r.store(), earlier);
    EXPECT_TRUE(r.service->isFileDownloaded("34567", "/A.KXL"));
    const auto stored = r.service->openDownloadedFile("34567", "/A.KXL");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*stored.content), {}), std::string(10, 'x'));
    // /A.KXL and /B.KXL count. The partial copy does not, nor does the file the row of /D.KXL now
    // points to.
    EXPECT_EQ(r.service->getCurrentSize(), 10 + 20);
    const auto listing = r.service->listStoredFiles({});
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["files"][0]["afdPath"], a.afdPath);
    EXPECT_EQ(listing[0]["files"].back()["downloadedSize"], 32768);
    EXPECT_EQ(r.service->deleteFromStore("34567", b.afdPath), StoreDeletion::Deleted);
    EXPECT_FALSE(std::filesystem::exists(b.afdPath));
    EXPECT_THROW(r.service->openDownloadedFile("34567", "/D.KXL"), std::runtime_error);
    // The row is given up and the caller is told so, but the file it pointed to stays on disk, as
    // the next line checks.
    EXPECT_EQ(r.service->deleteFromStore("34567", foreign.string()), StoreDeletion::Deleted);
    EXPECT_TRUE(std::filesystem::exists(foreign));

    // The copy that still has to be written starts afresh in the store in use, and the partial one
    // it leaves goes (before, it stayed on disk, named by no row). The complete one is not fetched
    // again.
    r.set([](json& s) { s["enabled"] = true; });
    // The creation times equal the default of seed, so the service takes both files for those of
    // the existing rows. /A.KXL also has the same 10 bytes in size, which makes it complete;
    // /C.KXL needs 40000.
    Meter m("34567", {{"/A.KXL", pattern(10, 1)}, {"/C.KXL", pattern(40000, 3)}},
            {{2024, 3, 1, 12, 0, 0}, {2024, 3, 1, 12, 0, 0}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.rows("WHERE onDevicePath = '/C.KXL'")[0].status == FileStatus::Downloaded; }));
    const File moved = r.rows("WHERE onDevicePath = '/C.KXL'")[0];
    EXPECT_EQ(moved.afdPath, (r.store() / "34567" / "C_2024-03-01_12-00-00.KXL").string());
    // The seeded partial copy consists of the letter x. Had the service carried on from it and not
    // started afresh, the first 32768 bytes would differ here.
    EXPECT_EQ(read(moved.afdPath), expected(40000, 3));
    EXPECT_FALSE(std::filesystem::exists(c.afdPath));
    EXPECT_TRUE(std::filesystem::exists(a.afdPath));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(r.rows("WHERE onDevicePath = '/A.KXL'")[0].afdPath, a.afdPath);
    EXPECT_FALSE(log.contains("outside the store"));
}

TEST(AutoDownloader, ADatabaseThatIsALinkIsNeverWritten) {
    sim::LogCapture log;
    test::TempDir dir("afd-link");
    test::TempDir outside("afd-outside");
    {
        // In a block of its own, so the connection is closed and the file is complete before its
        // bytes are taken for the comparison.
        SQLite::Database other((outside / "other.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE kept (value TEXT); INSERT INTO kept VALUES ('as it was')");
    }
    const std::string before = read(outside / "other.db");
    std::filesystem::create_symlink(outside / "other.db", dir / "database.db");
    autoDownloader::Seams seams;
    seams.basePath = dir.path();
    seams.settings = [] { return json::object(); };
    autoDownloader service((dir / "store").string(), (dir / "database.db").string(), std::make_shared<DownloadStep>(),
                           seams);
    EXPECT_FALSE(service.available());
    EXPECT_TRUE(log.contains("The download store is not available"));
    EXPECT_FALSE(service.registerDevice("34567", "KX17", Meter("34567", {}).helper));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "database.db"));
    EXPECT_EQ(read(outside / "other.db"), before);
    // SQLite creates this file beside a database opened in write-ahead mode. That it is missing
    // shows that the linked database was not even opened for writing that way.
    EXPECT_FALSE(std::filesystem::exists(outside / "other.db-wal"));
}

TEST(AutoDownloader, TheSizeLimitInBytesFollowsTheUnitsAndSaturates) {
    struct Case {
        const char* what;
        json storage;
        std::int64_t bytes;
    };
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // Units are read without regard to case, and an unknown one counts as gigabytes: 2 "tb" give 2
    // * 1073741824. 1e10 GB would be about 1.07e19 bytes, more than the 9.22e18 that a signed
    // 64-bit count can hold, so the result stops at the largest value.
    const Case cases[] = {
        {"no storage settings", json::object(), 10 * 1073741824LL},
        {"500 MB", {{"value", 500}, {"unit", "MB"}}, 500 * 1048576LL},
        {"3 Kb", {{"value", 3}, {"unit", "Kb"}}, 3072},
        {"a unit not in the table", {{"value", 2}, {"unit", "tb"}}, 2 * 1073741824LL},
        {"1e10 GB", {{"value", 1e10}, {"unit", "gb"}}, kLargest},
        {"1e30 kb", {{"value", 1e30}, {"unit", "kb"}}, kLargest},
        {"as large as a count holds", {{"value", 9.3e18}, {"unit", "kb"}}, kLargest},
    };
    for (const auto& c : cases) {
        Rig r;
        r.set([&](json& s) { s["storageClearing"]["storage"] = c.storage; });
        EXPECT_EQ(r.service->sizeLimitBytes(), c.bytes) << c.what;
    }
    // With size clearing on, a huge limit admits every file and evicts nothing.
    Rig r;
    // The limit is at the top of the range, so adding the stored and incoming sizes has to work
    // without running over it. Both copies are expected to remain.
    r.set([](json& s) { s["storageClearing"]["storage"] = {{"value", 1e10}, {"unit", "gb"}, {"enabled", true}}; });
    r.seed("34567", "/A", 1000, "downloaded", "2024-01-01 00:00:00.000000");
    Meter m("34567", {{"/B.KXL", pattern(5000, 2)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 2; }));
}

TEST(AutoDownloader, AFileTooLargeForTheLimitIsWarnedAboutOnceUntilItOrTheLimitChanges) {
    constexpr std::int64_t MB = 1048576;
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["storageClearing"]["storage"]["enabled"] = true; });
    // The log is counted anew with each call, so the numbers below are totals since the start of
    // the test.
    const auto warnings = [&] { return log.count("Afd file larger than the storage limit, not downloaded"); };
    const DeviceFile big("N.KXL", 11 * MB, FileDateTime{2024, 3, 1, 0, 0, 0}, 5);
    // Repeating the same file, meter and limit gives one warning, while the answer stays no each
    // time.
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(r.service->checkSizeLimit(big, "34567", 10 * MB));
    EXPECT_EQ(warnings(), 1u);
    // One byte more in the limit is enough for a new warning, though 11 MB still do not fit into
    // it.
    EXPECT_FALSE(r.service->checkSizeLimit(big, "34567", 10 * MB + 1));  // the limit changed
    EXPECT_EQ(warnings(), 2u);
    const DeviceFile bigger("N.KXL", 12 * MB, FileDateTime{2024, 3, 1, 0, 0, 0}, 5);
    EXPECT_FALSE(r.service->checkSizeLimit(bigger, "34567", 10 * MB + 1));  // the file grew
    EXPECT_FALSE(r.service->checkSizeLimit(big, "OTHER", 10 * MB));         // another meter's file
    EXPECT_EQ(warnings(), 4u);
    // The store is empty and 20 MB leave room for 11, so the file is let in and its earlier
    // warning is forgotten. Back at the old limit the refusal is news again, the fifth.
    EXPECT_TRUE(r.service->checkSizeLimit(big, "34567", 20 * MB));  // admitted: the next refusal warns again
    EXPECT_FALSE(r.service->checkSizeLimit(big, "34567", 10 * MB));
    EXPECT_EQ(warnings(), 5u);

    // The pass meets the file every minute and says so only once.
    Rig pass;
    pass.set([](json& s) { s["storageClearing"]["storage"] = {{"value", 1}, {"unit", "kb"}, {"enabled", true}}; });
    Meter m("34567", {{"/BIG.KXL", pattern(5000, 2)}});
    sim::LogCapture passes;
    ASSERT_TRUE(pass.service->registerDevice("34567", "KX17", m.helper));
    // The limit is 1024 bytes and the file has 5000, so it is never copied and each pass finds it
    // again. Five such passes have to leave a single warning.
    ASSERT_TRUE(pass.waitFor([&] { return passes.count("afd 1 files to download") >= 5; }));
    EXPECT_EQ(passes.count("larger than the storage limit"), 1u);
}

TEST(AutoDownloader, TheAgeChecksOfEverySerialShareOneThread) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) {
        s["enabled"] = false;
        s["storageClearing"]["date"]["enabled"] = true;
    });
    // A meter that is away keeps its age deletions.
    r.seed("AWAY", "/OLD.KXL", 10, "downloaded", localTimeText(r.clock - std::chrono::hours(24 * 400), true));
    // Counted when the service already runs, so the threads it starts with are included and only
    // what the meters add shows up later.
    const std::size_t before = processEntries("task");
    constexpr int kMeters = 30;
    std::vector<std::unique_ptr<Meter>> meters;
    for (int i = 0; i < kMeters; ++i) {
        const std::string serial = i == 0 ? "AWAY" : "S" + std::to_string(i);
        meters.push_back(
            std::make_unique<Meter>(serial, std::vector<std::pair<std::string, std::shared_ptr<sim::SimContent>>>{}));
        ASSERT_TRUE(r.service->registerDevice(serial, "KX17", meters.back()->helper));
        // The meter is gone again at once, but its serial has to stay with the age check: AWAY,
        // removed like the others, still loses its copy of 400 days.
        r.service->removeDevice(serial);  // plugged in and out again
    }
    ASSERT_TRUE(r.waitFor([&] { return log.count("Periodic old file check for device: ") >= kMeters; }));
    // The threads of the removed meters end in their own time. Counting threads before that would
    // include some that are about to go.
    ASSERT_TRUE(r.waitFor([&] { return r.service->runningDeviceThreads() == 0; }));
    EXPECT_EQ(r.service->ageCheckedSerials(), static_cast<std::size_t>(kMeters));
    // One thread more than before for 30 serials. A thread for each would have added 30.
    EXPECT_LE(processEntries("task"), before + 1);
    EXPECT_TRUE(log.contains("Periodic old file check for device: AWAY, found 1 files to delete."));
    EXPECT_EQ(r.count("downloaded"), 0);
}

}  // namespace
}  // namespace orva
