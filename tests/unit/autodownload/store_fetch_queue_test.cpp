// Clients' fetches into the store under load and faults: one worker per meter however many wait,
// every request recorded before it is answered, and none lost to a restart or an unplug.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "sim/log_capture.hpp"
#include "unit/autodownload/afd_rig.hpp"

namespace orva {
namespace {

using namespace afdtest;

// One row stands for one request that was accepted and is not settled. The tests expect the row to
// go when the copy is stored or cannot be prepared, and to stay while the meter is away.
int requestRecords(Rig& r) { return r.db()->execAndGet("SELECT COUNT(*) FROM userRequestedFile").getInt(); }

// A meter whose first read of one file waits until the test lets it go.
struct BlockedMeter {
    BlockedMeter(const std::string& serial, std::shared_future<void> released, int smallFiles) : m(serial, {}) {
        // The comma at the end keeps one address from matching a longer one that begins with the
        // same digits.
        bigReads = "#D,r,0," + std::to_string(m.add("/BIG.KXL", pattern(200000, 1), {2024, 3, 1, 0, 0, 0})) + ",";
        for (int i = 0; i < smallFiles; ++i) {
            // File i has 100 + i bytes, pattern number i + 2 and a creation time i seconds after
            // 01:00:00, so no two are alike. For i = 75 that is 175 bytes, pattern 77 and
            // 01:01:15.
            addresses.push_back(m.add("/F" + std::to_string(i) + ".KXL",
                                      pattern(100 + static_cast<std::uint64_t>(i), i + 2),
                                      {2024, 3, 1, 1 + i / 3600, (i / 60) % 60, i % 60}));
        }
        // The hook keeps this, so the object must stay where it was built; the test holds it
        // through a unique_ptr for that reason. Only the first matching read waits, and for 20
        // seconds at most, so a test that fails early does not hang. blocked goes on counting
        // later reads of the file, which is why the test asks for at least 1.
        m.meter->setCommandHook([this, released](const std::string& c) {
            if (c.rfind(bigReads, 0) == 0 && ++blocked == 1) released.wait_for(20s);
        });
    }
    std::vector<DeviceFile> files() const {
        return FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
    }

    Meter m;
    std::string bigReads;
    std::vector<std::uint32_t> addresses;
    std::atomic<int> blocked{0};
};

// The path has to be in the list, because the search result is dereferenced as it is. The
// reference points into the vector and is good only as long as that vector lives unchanged.
const DeviceFile& named(const std::vector<DeviceFile>& files, const std::string& path) {
    return *std::find_if(files.begin(), files.end(), [&](const DeviceFile& f) { return f.pathText() == path; });
}

TEST(StoreFetchQueue, ManyWaitingRequestsCostOneWorkerPerMeterAndEveryFileLandsOnce) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });  // only the requests move
    constexpr int kSmall = 100;
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::vector<std::unique_ptr<BlockedMeter>> meters;
    for (const char* serial : {"11111", "22222"}) {
        meters.push_back(std::make_unique<BlockedMeter>(serial, released, kSmall));
        ASSERT_TRUE(r.service->registerDevice(serial, "KX17", meters.back()->m.helper));
    }
    // The idle counts below are the yardstick for the whole test, so they are taken only after the
    // work that follows registration has reached both meters.
    ASSERT_TRUE(r.waitFor([&] { return r.service->ageCheckedSerials() == 2; }));
    const std::size_t idleThreads = processEntries("task");
    const std::size_t idleDescriptors = processEntries("fd");

    std::vector<std::vector<DeviceFile>> trees;
    for (std::size_t i = 0; i < meters.size(); ++i) {
        trees.push_back(meters[i]->files());
        const std::string serial = i == 0 ? "11111" : "22222";
        ASSERT_EQ(r.service->fetchIntoStore(serial, named(trees[i], "/BIG.KXL"), false), StoreFetch::Started);
    }
    // Both workers must be inside their read of BIG before the small files are asked for.
    // Otherwise a worker could finish BIG and start on the small ones, and the number waiting
    // would not be fixed.
    ASSERT_TRUE(r.waitFor([&] { return meters[0]->blocked >= 1 && meters[1]->blocked >= 1; }));
    for (std::size_t i = 0; i < meters.size(); ++i) {
        const std::string serial = i == 0 ? "11111" : "22222";
        for (const auto& file : trees[i]) {
            if (file.pathText() == "/BIG.KXL") continue;
            ASSERT_EQ(r.service->fetchIntoStore(serial, file, false), StoreFetch::Started) << file.pathText();
        }
        // A path already waiting is under way.
        EXPECT_EQ(r.service->fetchIntoStore(serial, named(trees[i], "/F7.KXL"), false), StoreFetch::BeingDownloaded);
        // Exactly 100 wait: BIG is in its worker's hands and no longer counted, and the second
        // request for F7 added nothing.
        EXPECT_EQ(r.service->waitingRequests(serial), static_cast<std::size_t>(kSmall));
    }
    // Two meters, two workers; a waiting request holds neither a thread nor a descriptor.
    EXPECT_EQ(r.service->runningRequestWorkers(), 2u);
    // The allowance is one thread for each of the two meters, against 200 waiting requests; a
    // thread for each request would go far beyond it.
    EXPECT_LE(processEntries("task"), idleThreads + 2);
    EXPECT_LE(processEntries("fd"), idleDescriptors + 4);
    // Every request answered is in the database already.
    EXPECT_EQ(requestRecords(r), 2 * (kSmall + 1));

    release.set_value();
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 2 * (kSmall + 1); }, 60s)) << r.rows().size();
    EXPECT_EQ(requestRecords(r), 0);
    EXPECT_FALSE(log.contains("Download into the store failed"));
    for (const auto& meter : meters) {
        // The small files have 100 to 199 bytes and take a single read each, so a second read at
        // an address would mean that the file was fetched twice.
        for (const auto address : meter->addresses) EXPECT_EQ(readsAt(meter->m, address).size(), 1u) << address;
    }
    for (const auto& f : r.rows("WHERE onDevicePath <> '/BIG.KXL'")) {
        // The number is taken back out of the path: "/F42.KXL" gives "42.KXL", and stoi stops at
        // the dot with 42. The stored copy must then be 142 bytes of pattern 44, which shows that
        // no two files were mixed up.
        const int i = std::stoi(f.onDevicePath.substr(2));
        EXPECT_EQ(read(f.afdPath), expected(100 + static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i + 2)));
    }
    ASSERT_TRUE(r.waitFor([&] { return r.service->runningRequestWorkers() == 0; }));
}

// The queue is broken off in two ways: first the meter goes away and comes back under the same
// service, then the service itself restarts. In both, the requests are made once and must be
// copied without being asked for again.
TEST(StoreFetchQueue, RequestsWaitForTheirMeterAndSurviveARestart) {
    sim::LogCapture log;
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    const std::vector<std::pair<std::string, std::shared_ptr<sim::SimContent>>> files{
        {"/BIG.KXL", pattern(200000, 1)}, {"/A.KXL", pattern(3000, 2)}, {"/B.KXL", pattern(4000, 3)}};
    const std::vector<sim::SimCreated> dates{{2024, 3, 1, 0, 0, 0}, {2024, 3, 1, 0, 0, 1}, {2024, 3, 1, 0, 0, 2}};
    Meter first("34567", files, dates);
    std::atomic<int> bigReads{0};
    first.meter->setCommandHook([&](const std::string& c) {
        // The first matching read passes and the second one pulls the meter, so the copy of BIG
        // has begun but cannot finish. The counter then goes past 2, and the hook does not unplug
        // again.
        if (c.rfind("#D,r,0,", 0) == 0 && c.find(",32768;") != std::string::npos && ++bigReads == 2) {
            first.meter->unplug();
        }
    });
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", first.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *first.helper).FolderFlat();
    for (const char* path : {"/BIG.KXL", "/A.KXL", "/B.KXL"}) {
        ASSERT_EQ(r.service->fetchIntoStore("34567", named(tree, path), false), StoreFetch::Started) << path;
    }
    // The meter went away in the first copy: the cut copy and the two behind it wait for it,
    // without a thread, and keep their records.
    ASSERT_TRUE(r.waitFor([&] { return r.count("disconnected") == 1 && r.service->runningRequestWorkers() == 0; }));
    // The three are BIG, put back after its cut copy, and A and B, which were never started.
    EXPECT_EQ(r.service->waitingRequests("34567"), 3u);
    EXPECT_EQ(requestRecords(r), 3);
    // The log lines are checked only after the wait above has seen the worker end, so the failure
    // has been dealt with by then.
    EXPECT_TRUE(log.contains("Download into the store failed for device: 34567, File: BIG.KXL size: 200000"));
    EXPECT_TRUE(log.contains("with error: Device disconnected"));
    EXPECT_TRUE(r.waitFor([&] { return r.published("/BIG.KXL", "disconnected") == 1; }, 5s))
        << "open pages learn of the cut copy";

    // Back again: the queue goes on where it stopped.
    r.service->removeDevice("34567");
    // The new meter has the same serial, contents and dates, so the files described by the waiting
    // entries exist on it unchanged.
    Meter again("34567", files, dates);
    // Registration alone sets the queue going again; no fetch is asked for between here and the
    // third stored file.
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", again.helper));
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 3; }));
    EXPECT_EQ(requestRecords(r), 0);
    // The stored file has to be whole, so nothing of the cut copy may be left in it, missing from
    // it or doubled.
    EXPECT_EQ(read(r.rows("WHERE onDevicePath = '/BIG.KXL'")[0].afdPath), expected(200000, 1));

    // Requests still waiting when the service stops are copied after the next start.
    Meter third("45678", files, dates);
    // There is no counter here: the first matching read already unplugs the meter, so BIG cannot
    // be completed before the restart.
    third.meter->setCommandHook([&](const std::string& c) {
        if (c.rfind("#D,r,0,", 0) == 0 && c.find(",32768;") != std::string::npos) third.meter->unplug();
    });
    ASSERT_TRUE(r.service->registerDevice("45678", "KX17", third.helper));
    const auto thirdTree = FolderParser(sim::SimFileSystem::kWorkingRoot, *third.helper).FolderFlat();
    for (const char* path : {"/BIG.KXL", "/A.KXL", "/B.KXL"}) {
        ASSERT_EQ(r.service->fetchIntoStore("45678", named(thirdTree, path), false), StoreFetch::Started) << path;
    }
    // BIG leaves the waiting entries while it is copied, so a count of 3 means that its copy has
    // failed and it is back with A and B.
    ASSERT_TRUE(r.waitFor([&] { return r.service->waitingRequests("45678") == 3; }));
    r.restart();
    Meter fourth("45678", files, dates);
    ASSERT_TRUE(r.service->registerDevice("45678", "KX17", fourth.helper));
    // Six are the three files of 34567 stored earlier and the three of 45678 copied after the
    // restart.
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 6; }));
    EXPECT_EQ(requestRecords(r), 0);
}

// A failure in preparing the copy is final, unlike the loss of the meter: the request is dropped
// with its record and is not held for another try. Each case sets up one such failure before the
// meter is registered, and names the text that must be logged for it.
TEST(StoreFetchQueue, ARequestWhoseCopyCannotBePreparedIsForgotten) {
    struct Case {
        const char* what;
        std::function<void(Rig&, Meter&, std::uint32_t address)> arrange;
        const char* logged;
    };
    const Case cases[] = {
        {"larger than the storage limit",
         [](Rig& r, Meter&, std::uint32_t) {
             // The limit of 1 kb is below the 5000 bytes of the file, so the copy is turned down
             // for its size alone.
             r.set([](json& s) {
                 s["storageClearing"]["storage"] = {{"value", 1}, {"unit", "kb"}, {"enabled", true}};
             });
         },
         "the file is larger than the storage limit"},
        {"the meter's answer to the current-file question is refused",
         [](Rig&, Meter& m, std::uint32_t address) {
             // The answer is replaced for this one command with this file's address, so
             // registration and the listing of the folder still work.
             m.meter->setAnswer("#D,R,0," + std::to_string(address) + ",0,0;", "XX;");
         },
         "checkResponse failed"},
    };
    for (const auto& c : cases) {
        sim::LogCapture log;
        Rig r;
        r.set([](json& s) { s["enabled"] = false; });
        Meter m("34567", {});
        const auto address = m.add("/A.KXL", pattern(5000, 2));
        c.arrange(r, m, address);
        ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper)) << c.what;
        const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
        // The caller is told Started even in these cases; the failure comes later on the worker
        // and shows in the log.
        ASSERT_EQ(r.service->fetchIntoStore("34567", tree.at(0), false), StoreFetch::Started) << c.what;
        ASSERT_TRUE(r.waitFor([&] { return log.contains("Download into the store failed for device: 34567"); }))
            << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what;
        // The failure may be logged before the worker has cleaned up, so the record and the rows
        // are counted only after the worker has ended.
        ASSERT_TRUE(r.waitFor([&] { return r.service->runningRequestWorkers() == 0; })) << c.what;
        EXPECT_EQ(requestRecords(r), 0) << c.what;
        EXPECT_EQ(r.count("downloaded"), 0) << c.what;
    }
}

// A file asked for by 200 clients at once is fetched from the meter once: a fetch that finds the
// copy ended since its caller looked is answered as stored, and so is one asked afterwards. Before,
// the fetches that came after the first copy ended fetched it again.
TEST(StoreFetchQueue, OneFileAskedTwoHundredTimesAtOnceIsFetchedOnce) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    Meter m("34567", {});
    const auto address = m.add("/A.KXL", pattern(5000, 2));
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
    std::atomic<int> started{0}, busy{0}, stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    // The threads spin on go until all of them have been created, so that their calls overlap as
    // much as possible.
    for (int i = 0; i < 200; ++i) {
        clients.emplace_back([&] {
            while (!go) std::this_thread::yield();
            switch (r.service->fetchIntoStore("34567", tree.at(0), false)) {
                case StoreFetch::Started:
                    ++started;
                    break;
                case StoreFetch::BeingDownloaded:
                    ++busy;
                    break;
                case StoreFetch::AlreadyStored:
                    ++stored;
                    break;
                // This answer is not counted, so it would show up as a sum below 199 in the check
                // of busy and stored.
                case StoreFetch::MeterNotTaken:
                    break;
            }
        });
    }
    go = true;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(r.waitFor([&] { return r.count("downloaded") == 1 && r.service->runningRequestWorkers() == 0; }));
    EXPECT_EQ(started.load(), 1);
    // How the other 199 divide depends on timing: those that call during the copy are told it is
    // under way, later ones that it is stored. Only the sum is fixed.
    EXPECT_EQ(busy + stored, 199);
    EXPECT_EQ(r.service->fetchIntoStore("34567", tree.at(0), false), StoreFetch::AlreadyStored);
    EXPECT_EQ(readsAt(m, address).size(), 1u) << "fetched from the meter once";
    EXPECT_EQ(read(r.rows()[0].afdPath), expected(5000, 2));
    EXPECT_EQ(requestRecords(r), 0);
}

TEST(StoreFetchQueue, AFetchThatCannotBeQueuedIsRefusedAndLeavesNoRecord) {
    Rig r;
    r.set([](json& s) { s["enabled"] = false; });
    Meter m("34567", {{"/A.KXL", pattern(100, 2)}});
    ASSERT_TRUE(r.service->registerDevice("34567", "KX17", m.helper));
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.helper).FolderFlat();
    // The service is shut down after the meter is registered and listed, so the file and its meter
    // are known and only the queue refuses the fetch.
    r.service->shutdown();
    EXPECT_THROW(r.service->fetchIntoStore("34567", tree.at(0), false), std::runtime_error);
    // A record left behind would be copied after a later start, although the caller was told that
    // the fetch had failed.
    EXPECT_EQ(requestRecords(r), 0);
}

}  // namespace
}  // namespace orva
