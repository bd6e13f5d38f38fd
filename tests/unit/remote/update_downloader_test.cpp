/*
 * Drives updateDownloader from construction to a finished or failed download, against a local
 * HTTPS stub, a temporary folder and a manual clock. A test puts a manifest and a package on the
 * stub, builds a downloader with make() and calls download(), which answers at once while a worker
 * fetches and unpacks. Start and finish events are gathered in seen under a mutex, and
 * waitForFinish() blocks until the latest one is a finish. The test then reads the status, the
 * recorded version and the files on disk. A test that waits for a second download has to clear
 * seen first, or the wait returns on the old finish.
 */
#include "remote/update_downloader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/event_manager.hpp"
#include "sim/log_capture.hpp"
#include "unit/remote/update_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsStub;
using test::StubRoute;
using test::ZipEntry;

const std::string kManifest = std::string(test::kUpdatePath) + "/update.json";
const std::string kPackage = "/packages/orvalink-1.1.0.zip";

class UpdateDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto event : {EventName::DOWNLOAD_START, EventName::DOWNLOAD_FINISH}) {
            // Each handler appends under the mutex and then wakes waitForFinish(), whose predicate
            // looks at the last entry.
            events.register_(event, [this, event](const Json& payload) {
                std::lock_guard lock(mutex);
                seen.push_back({event == EventName::DOWNLOAD_START ? "start" : "finish", payload});
                changed.notify_all();
            });
        }
    }

    // The limits and the cache go in at construction, so a test changes limits before it calls
    // make(). Downloaders made in one test share the same manifest cache.
    std::unique_ptr<updateDownloader> make(UpdatePlatform platform = {OperatingSystem::of(OsKind::Linux), "x64", ""}) {
        UpdateDownloaderOptions options;
        options.events = &events;
        options.limits = limits;
        return std::make_unique<updateDownloader>(test::stubSetup(stub, folder, "1.0.0", std::move(platform), cache),
                                                  options);
    }
    std::string packageUrl() const { return stub.baseUrl() + kPackage; }
    // Replaces the manifest and moves the clock by 1800 s together: the cache takes its time from
    // this clock and outlives a single downloader, so a manifest it already holds has to age
    // before the new one is read.
    void offer(const std::string& version, const Json& entry) {
        stub.set(kManifest, test::manifestFor(version, entry).dump());
        clock.advance(1800s);
    }
    // The hash "00" matches no updater, yet downloads offered this way are expected to succeed: a
    // wrong updaterHash does not stop a download.
    void offerPackage(const std::string& bytes, const std::string& version = "1.1.0") {
        stub.set(kPackage, bytes);
        offer(version, {{"url", packageUrl()}, {"updaterHash", "00"}});
    }
    // The events once the download has finished.
    std::vector<std::pair<std::string, Json>> waitForFinish() {
        std::unique_lock lock(mutex);
        // On a timeout the events gathered so far are returned, so callers check the count before
        // they index into the result.
        changed.wait_for(lock, 60s, [this] { return !seen.empty() && seen.back().first == "finish"; });
        return seen;
    }
    // 1.0.5 is chosen with care: newer than the running 1.0.0, so construction does not empty the
    // folder, and different from the offered 1.1.0, so download() does not take the package as
    // already there.
    void oldPackage() {
        fs::create_directories(folder);
        test::writeText(folder / "updater", "OLD");
        test::writeText(folder / "version", "1.0.5");
    }
    void expectOldPackageIntact() {
        EXPECT_EQ(test::readAll(folder / "updater"), "OLD");
        EXPECT_EQ(test::readAll(folder / "version"), "1.0.5");
        EXPECT_FALSE(fs::exists(folder / "update.zip.part"));
        // rfind with position 0 matches only at the start of the name, so it gives 0 for a
        // leftover staging folder and npos for other names.
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string().rfind(".staging", 0), 0u) << entry.path();
    }

    HttpsStub stub;
    test::TempDir home{"orva-download"};
    // Not created here, so a test can check what the constructor does with a folder that is
    // absent, filled or blocked.
    fs::path folder = home / "share" / "OrvaLINK" / "update";
    test::ManualClock clock;
    // Declared after clock because its initialiser calls clock.function(), and members are
    // initialised in the order of declaration.
    std::shared_ptr<UpdateManifestCache> cache = std::make_shared<UpdateManifestCache>(clock.function());
    DownloadLimits limits;
    EventManager events;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> seen;
    // Holds a folder entry as well as files, so unpacking has to cope with "lib/" coming ahead of
    // the file inside it.
    const std::string package = test::makeZip(
        {{"updater", "#!/bin/sh\necho new\n"}, {"lib/", "", ZipEntry::Kind::folder}, {"lib/core.so", "CORE"}});
};

// The state depends on three versions: the stored one, the running 1.0.0 and the offered 1.1.0. A
// stored version that is not newer than the running one empties the folder, while an unreadable
// one sets failed and leaves the files alone.
TEST_F(UpdateDownloaderTest, ConstructionWorksOutTheStateFromTheVersionFile) {
    struct Case {
        std::optional<std::string> stored;
        DownloadState state;
        std::string downloadedVersion;
        bool emptied;
    };
    // A missing file and an empty one differ: without a file the state is unknown, while empty
    // text counts as a bad version and gives failed. For 0.9 the folder is emptied, but
    // downloadedVersion() still reports 0.9.
    const Case cases[] = {
        {std::nullopt, DownloadState::unknown, "", false},
        {"1.1.0", DownloadState::downloaded, "1.1.0", false},  // the offered version, newer than ours
        {"1.0.5", DownloadState::unknown, "1.0.5", false},     // newer than ours, not the offered one
        {"1.0.0", DownloadState::unknown, "1.0.0", true},      // ours: nothing to install
        {"0.9", DownloadState::unknown, "0.9", true},
        {"", DownloadState::failed, "", false},
        {"abc", DownloadState::failed, "", false},
    };
    offer("1.1.0", {{"url", packageUrl()}});
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // A marker file: its absence after construction shows that the folder was emptied, and the
        // check for the folder itself shows that it was not removed for good.
        test::writeText(folder / "keep", "K");
        if (c.stored) test::writeText(folder / "version", *c.stored);
        // The capture has to exist before make(), since the message under test is logged during
        // construction.
        sim::LogCapture log;
        const auto downloader = make();
        const std::string label = c.stored.value_or("(none)");
        EXPECT_EQ(downloader->dwnlStatus(), c.state) << label;
        EXPECT_EQ(downloader->downloadedVersion(), c.downloadedVersion) << label;
        EXPECT_EQ(fs::exists(folder / "keep"), !c.emptied) << label;
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(log.contains("Error initializing updateDownloader: "), c.state == DownloadState::failed) << label;
    }
}

TEST_F(UpdateDownloaderTest, FolderIsMadeForTheOwnerOnlyAndLeftoversGo) {
    fs::create_directories(folder / ".staging-abc123");
    test::writeText(folder / "update.zip.part", "half");
    // Starts wider than wanted, so the test shows that an existing folder is narrowed to 0700 and
    // not just that a new one is made that way.
    fs::permissions(folder, fs::perms(0755));
    const auto downloader = make();
    EXPECT_EQ(test::permsOf(folder), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(folder / ".staging-abc123"));
    EXPECT_FALSE(fs::exists(folder / "update.zip.part"));
}

TEST_F(UpdateDownloaderTest, AFolderThatCannotBeMadeLeavesTheServiceRunning) {
    fs::create_directories(home / "share");
    // A regular file in the middle of the path makes creating the folder fail even for root, which
    // permission bits would not do.
    test::writeText(home / "share" / "OrvaLINK", "a file where the folder belongs");
    const auto downloader = make();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed);
    try {
        downloader->download();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "download path does not exist");
    }
    // The call throws before the start event, so listeners are not left waiting for a finish that
    // never comes.
    EXPECT_TRUE(seen.empty());
}

TEST_F(UpdateDownloaderTest, ADownloadUnpacksThePackageAndRecordsItsVersion) {
    offerPackage(package);
    // The comma operator makes the folder first, drops that result and passes the file path on to
    // writeText.
    test::writeText((fs::create_directories(folder), folder / "from-before"), "B");
    const auto downloader = make();
    EXPECT_EQ(downloader->download(), DownloadState::downloading);
    const auto events = waitForFinish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "start");
    EXPECT_EQ(events[0].second.dump(), R"({"Request":"downloadUpdate","Response":{"status":"downloading"}})");
    EXPECT_EQ(events[1].first, "finish");
    EXPECT_EQ(events[1].second.dump(), R"({"Request":"downloadUpdate","Response":{"status":"downloaded"}})");

    // Read straight after the finish event without a further wait, so the worker has to store its
    // status and version before it sends that event.
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(downloader->downloadedVersion(), "1.1.0");
    // The archive stays in the folder as update.zip next to its unpacked files, while the name
    // with .part exists only during the transfer.
    EXPECT_EQ(test::readAll(folder / "update.zip"), package);
    EXPECT_EQ(test::readAll(folder / "updater"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(test::permsOf(folder / "updater"), fs::perms(0755));
    EXPECT_EQ(test::readAll(folder / "lib" / "core.so"), "CORE");
    EXPECT_EQ(test::readAll(folder / "version"), "1.1.0");
    EXPECT_EQ(test::readAll(folder / "from-before"), "B") << "the folder is not emptied first";
    EXPECT_FALSE(fs::exists(folder / "update.zip.part"));

    // Downloaded lasts for the run: no second fetch, no event.
    EXPECT_EQ(downloader->download(), DownloadState::downloaded);
    EXPECT_EQ(stub.hits(kPackage), 1);
    EXPECT_EQ(seen.size(), 2u);
}

// The reply is held back by the 64 in the route until release(), so the worker is still busy when
// the sixteen calls arrive and each of them has to answer downloading.
TEST_F(UpdateDownloaderTest, ManyCallsAtOnceStartOneWorker) {
    stub.set(kPackage, StubRoute{200, package, {}, {}, 64, {}});
    offer("1.1.0", {{"url", packageUrl()}});
    const auto downloader = make();
    std::vector<std::future<DownloadState>> calls;
    for (int i = 0; i < 16; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return downloader->download(); }));
    for (auto& call : calls) EXPECT_EQ(call.get(), DownloadState::downloading);
    // Comes after the results of all the calls are in: released earlier, the download could finish
    // and a late call would answer downloaded.
    stub.release();
    const auto events = waitForFinish();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(stub.hits(kPackage), 1);
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
}

TEST_F(UpdateDownloaderTest, VersionIsTheOneOfTheManifestThatGaveTheAddress) {
    stub.set(kPackage, StubRoute{200, package, {}, {}, 64, {}});
    offer("1.1.0", {{"url", packageUrl()}});
    const auto downloader = make();
    downloader->download();
    // Waits up to 200 times 10 ms, two seconds, for the package request. Once it has come, the
    // worker has already taken its address from the 1.1.0 manifest, and the next offer can no
    // longer change which one it read.
    for (int i = 0; i < 200 && stub.hits(kPackage) == 0; ++i) std::this_thread::sleep_for(10ms);
    offer("1.2.0", {{"url", stub.baseUrl() + "/packages/other.zip"}});
    // A call during a running download joins it and does not switch to the newer offer, so the
    // recorded version stays 1.1.0 and other.zip is not requested.
    EXPECT_EQ(downloader->download(), DownloadState::downloading);
    stub.release();
    waitForFinish();
    EXPECT_EQ(test::readAll(folder / "version"), "1.1.0");
    EXPECT_EQ(downloader->downloadedVersion(), "1.1.0");
    EXPECT_EQ(stub.hits("/packages/other.zip"), 0);
}

// Each case starts from a fresh old package and has to end with status failed, a logged reason and
// the old files untouched. The cases cover the address, the transfer, the archive format and the
// entries inside it.
TEST_F(UpdateDownloaderTest, BadPackagesFailAndLeaveTheOldPackage) {
    // The same host, port and path as the stub's package address, differing only in the scheme.
    const std::string plain = "http://127.0.0.1:" + std::to_string(stub.port()) + kPackage;
    struct Case {
        const char* label;
        StubRoute route;
        std::optional<std::string> url;  // none: the stub's package address
    };
    // In "cut short" the route announces the full package size but carries 40 bytes. In "stalled"
    // the reply is held and nothing calls release(), so the stall limit has to end it.
    const std::vector<Case> cases = {
        {"http address", StubRoute{200, package, {}, {}, {}, {}}, plain},
        {"redirect to http", StubRoute{301, "", {}, plain, {}, {}}, {}},
        {"not found", StubRoute{404, "<html>404</html>", {}, {}, {}, {}}, {}},
        {"cut short", StubRoute{200, package.substr(0, 40), {}, {}, {}, package.size()}, {}},
        {"stalled", StubRoute{200, package, {}, {}, 30, {}}, {}},
        {"too large", StubRoute{200, package + std::string(8192, 'z'), {}, {}, {}, {}}, {}},
        {"damaged entry", StubRoute{200, test::damaged(package, "CORE"), {}, {}, {}, {}}, {}},
        {"link entry",
         StubRoute{200, test::makeZip({{"updater", "/bin/sh", ZipEntry::Kind::link}}), {}, {}, {}, {}},
         {}},
        {"no archive", StubRoute{200, "<html>maintenance</html>", {}, {}, {}, {}}, {}},
        {"a \"version\" folder",
         StubRoute{200,
                   test::makeZip({{"updater", "NEW"}, {"version/", "", ZipEntry::Kind::folder}, {"version/x", "X"}}),
                   {},
                   {},
                   {},
                   {}},
         {}},
    };
    limits.stallTime = 1s;
    // The good package fits with 4096 bytes to spare, while "too large" adds 8192 bytes and so
    // ends 4096 over the limit.
    limits.maxBytes = package.size() + 4096;
    for (const auto& c : cases) {
        fs::remove_all(folder);
        oldPackage();
        stub.set(kPackage, c.route);
        offer("1.1.0", {{"url", c.url.value_or(packageUrl())}});
        const int before = stub.hits(kPackage);
        // Without this the wait below would return at once on the finish event of the case before.
        seen.clear();
        sim::LogCapture log;
        const auto downloader = make();
        EXPECT_EQ(downloader->download(), DownloadState::downloading) << c.label;
        const auto events = waitForFinish();
        ASSERT_EQ(events.size(), 2u) << c.label;
        EXPECT_EQ(events[1].second["Response"]["status"], "failed") << c.label;
        EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed) << c.label;
        // The version in memory is cleared by the failure although the version file still says
        // 1.0.5, as the next check confirms.
        EXPECT_EQ(downloader->downloadedVersion(), "") << c.label;
        expectOldPackageIntact();
        // Only the case with its own address must leave the count unchanged. The redirect case
        // does reach the stub once over https before it is refused, so it is left out here.
        if (c.url) {
            EXPECT_EQ(stub.hits(kPackage), before) << c.label;
        }
        EXPECT_FALSE(log.messages().empty()) << c.label;
    }
}

// A package with a "version" folder is refused before anything of it is unpacked, on both roads,
// and a good package after it installs; so does one after a "version" folder that an earlier
// build left in place. Before, every later package failed: "Cannot read the version file: Is a
// directory", "cannot remove: Directory not empty".
TEST_F(UpdateDownloaderTest, AVersionFolderNeverWedgesTheUpdates) {
    const std::string wedging =
        test::makeZip({{"updater", "NEW"}, {"version/", "", ZipEntry::Kind::folder}, {"version/x", "X"}});
    // Linux and Darwin packages are unpacked in different ways, so the refusal is checked for
    // both.
    for (const UpdatePlatform& platform : {UpdatePlatform{OperatingSystem::of(OsKind::Linux), "x64", ""},
                                           UpdatePlatform{OperatingSystem::of(OsKind::Darwin), "arm64", ""}}) {
        SCOPED_TRACE(platform.os.name);
        fs::remove_all(folder);
        oldPackage();
        stub.set(kPackage, wedging);
        // Written out by hand because the entry has to sit under the name and architecture of the
        // platform in this round, which offer() has no parameter for.
        stub.set(kManifest,
                 Json{{"version", "1.1.0"},
                      {"platforms", {{platform.os.name, {{*platform.architecture, {{"url", packageUrl()}}}}}}}}
                     .dump());
        clock.advance(1800s);
        seen.clear();
        sim::LogCapture log;
        auto downloader = make(platform);
        downloader->download();
        waitForFinish();
        EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed);
        EXPECT_TRUE(log.contains("The update package holds \"version\" as something other than a file"));
        expectOldPackageIntact();
        // Only the bytes behind the same address change: the same downloader, still in the failed
        // state, has to fetch again and succeed.
        stub.set(kPackage, package);
        seen.clear();
        downloader->download();
        waitForFinish();
        EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
        EXPECT_EQ(test::readAll(folder / "version"), "1.1.0");
    }

    fs::remove_all(folder);
    // The inner x keeps the version folder from being empty, so a plain remove would not clear the
    // way for the version file.
    fs::create_directories(folder / "version" / "x");
    offerPackage(package);
    seen.clear();
    sim::LogCapture log;
    const auto downloader = make();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::unknown) << "no recorded version";
    EXPECT_FALSE(log.contains("Error initializing updateDownloader"));
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(test::readAll(folder / "version"), "1.1.0");
}

// Unlike downloaded, failed does not last: the next download() starts a new worker.
TEST_F(UpdateDownloaderTest, AFailedDownloadIsTriedAgainOnTheNextCall) {
    stub.set(kPackage, StubRoute{500, "", {}, {}, {}, {}});
    offer("1.1.0", {{"url", packageUrl()}});
    const auto downloader = make();
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed);
    stub.set(kPackage, package);
    seen.clear();
    EXPECT_EQ(downloader->download(), DownloadState::downloading);
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
}

// Rooted names lose their leading slash and ".." parts are dropped, not resolved. So "a/../../z"
// becomes a/z inside the folder, where resolving it would give a z beside the folder.
TEST_F(UpdateDownloaderTest, EntryNamesNeverLeaveTheFolder) {
    offerPackage(test::makeZip({{"updater", "U"}, {"../x", "dot-dot"}, {"/y", "rooted"}, {"a/../../z", "Z"}}));
    const auto downloader = make();
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(test::readAll(folder / "x"), "dot-dot");
    EXPECT_EQ(test::readAll(folder / "y"), "rooted");
    EXPECT_EQ(test::readAll(folder / "a" / "z"), "Z");
    for (const auto& outside : {home / "x", home / "share" / "OrvaLINK" / "x", fs::path("/y"), home / "z"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
}

// A package with no updater still counts as downloaded; failing to make the file executable gives
// a warning and not an error.
TEST_F(UpdateDownloaderTest, PackageWithoutUpdaterIsDownloadedWithAWarning) {
    offerPackage(test::makeZip({{"readme", "R"}}));
    sim::LogCapture log;
    const auto downloader = make();
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_TRUE(log.contains("Warning: Could not make " + (folder / "updater").string() + " executable: "))
        << log.text();
}

TEST_F(UpdateDownloaderTest, TheGatewayTakesTheKd72Entry) {
    stub.set(kPackage, package);
    // The x64 entry points to a different address, so picking the wrong entry shows up as a hit on
    // wrong.zip. The clock need not move, since nothing has filled this test's cache yet.
    stub.set(
        kManifest,
        test::manifestFor("1.1.0", {{"url", stub.baseUrl() + "/packages/wrong.zip"}}, {{"url", packageUrl()}}).dump());
    const auto downloader = make({OperatingSystem::of(OsKind::Linux), std::nullopt, "KD72-0042"});
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(stub.hits("/packages/wrong.zip"), 0);
    EXPECT_EQ(downloader->updateZipLink(), packageUrl());
}

TEST_F(UpdateDownloaderTest, NoEntryOrNoAddressFailsTheWorker) {
    // In order: no platforms at all, an entry for arm64 while make() asks for x64, an entry
    // without an address, and an address that is a number.
    const std::vector<Json> manifests = {
        Json{{"version", "1.1.0"}},
        Json{{"version", "1.1.0"}, {"platforms", {{"linux", {{"arm64", {{"url", "x"}}}}}}}},
        test::manifestFor("1.1.0", {{"updaterHash", "00"}}),
        test::manifestFor("1.1.0", {{"url", 42}}),
    };
    for (const auto& manifest : manifests) {
        stub.set(kManifest, manifest.dump());
        clock.advance(1800s);
        seen.clear();
        sim::LogCapture log;
        const auto downloader = make();
        // The manifest is judged in the worker, so the call itself still answers downloading and
        // the failure arrives with the finish event.
        EXPECT_EQ(downloader->download(), DownloadState::downloading) << manifest;
        const auto events = waitForFinish();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].second["Response"]["status"], "failed") << manifest;
    }
}

// Construction makes the folder, so it has to be removed afterwards. The call then throws in the
// caller's thread and sends no event.
TEST_F(UpdateDownloaderTest, AVanishedFolderFailsTheCall) {
    const auto downloader = make();
    fs::remove_all(folder);
    EXPECT_THROW(downloader->download(), std::runtime_error);
    EXPECT_TRUE(seen.empty());
}

TEST_F(UpdateDownloaderTest, MacPackagesGoThroughTheSystemUnzip) {
    const std::string bundle = test::makeZip({{"OrvaLINK.app/Contents/MacOS/orvalink", "BIN"}});
    stub.set(kPackage, bundle);
    Json manifest = {{"version", "1.1.0"}, {"platforms", {{"darwin", {{"arm64", {{"url", packageUrl()}}}}}}}};
    stub.set(kManifest, manifest.dump());
    sim::LogCapture log;
    const auto downloader = make({OperatingSystem::of(OsKind::Darwin), "arm64", ""});
    downloader->download();
    waitForFinish();
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(test::readAll(folder / "OrvaLINK.app" / "Contents" / "MacOS" / "orvalink"), "BIN");
    EXPECT_EQ(test::readAll(folder / "version"), "1.1.0");
    // This bundle has no updater at the top of the folder, which earns a warning on Linux but must
    // not on Darwin.
    EXPECT_FALSE(log.contains("Warning: Could not make"));
}

}  // namespace
}  // namespace orva
