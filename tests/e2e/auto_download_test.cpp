// Automatic download against the running service: a meter's new files land in the store byte
// for byte, survive an unplug and a restart mid-transfer, and a WebSocket client on "UI" follows.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"

namespace orva::e2e {
namespace {

constexpr std::uint64_t kBig = 4000000;

std::string expected(std::uint64_t size, std::uint64_t seed) {
    const Bytes b = sim::simBytes(sim::SimFill::noise, seed, 0, static_cast<std::size_t>(size));
    return std::string(b.begin(), b.end());
}

Json meterWithFiles() {
    return Json::array({{{"type", "617"},
                         {"subtype", "1"},
                         {"serial", "70010"},
                         {"files",
                          {{{"path", "/DATA1/A.KXL"},
                            {"size", kBig},
                            {"fill", "noise"},
                            {"seed", 3},
                            {"created", "2024-03-06 08:00:00"}},
                           {{"path", "/B.WAV"},
                            {"size", 5000},
                            {"fill", "noise"},
                            {"seed", 4},
                            {"created", "2024-03-07 08:00:00"}}}}}});
}

class AutoDownload : public ::testing::Test {
protected:
    virtual Json simDevices() const { return meterWithFiles(); }
    virtual Json autoDownloadSettings() const { return {{"enabled", true}}; }
    Json config() const {
        return Json{
            {"app",
             {{"tcpPort", api_}, {"wsPort", ws_}, {"activeUI", false}, {"autoDownload", autoDownloadSettings()}}}};
    }
    void SetUp() override {
        api_ = freePort();
        ws_ = freePort();
        ServiceOptions options;
        options.config = config();
        options.simDevices = simDevices();
        service_ = std::make_unique<Service>(options);
        startService(*service_);
    }
    void TearDown() override {
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }
    void startService(Service& service) {
        service.start();
        ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.errors();
        const Json login = call({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
        token_ = login.value("Response", Json::object()).value("token", "");
        ASSERT_FALSE(token_.empty()) << login.dump();
    }

    Json call(Json command) { return postJson(api_, command).json(); }
    Json request(const std::string& name, Json params = Json::object()) {
        return call({{"Request", name}, {"token", token_}, {"Params", std::move(params)}});
    }
    // The store's row of a meter path, once `done` holds for it.
    std::optional<Json> waitForFile(const std::string& path, const std::function<bool(const Json&)>& done,
                                    std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const Json listing = request("getFileListFromServer");
            lastListing_ = listing.dump();
            for (const auto& meter : listing.value("Response", Json::array())) {
                for (const auto& file : meter["files"]) {
                    if (file["path"] == path && done(file)) return file;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    static bool downloaded(const Json& f) { return f["status"] == "downloaded"; }
    // Every listed file of the store by meter path, once `done` holds for `count` of them.
    std::map<std::string, Json> waitForFiles(std::size_t count, const std::function<bool(const Json&)>& done,
                                             std::chrono::seconds limit = 60s) {
        std::map<std::string, Json> found;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            found.clear();
            const Json listing = request("getFileListFromServer");
            lastListing_ = listing.dump();
            for (const auto& meter : listing.value("Response", Json::array())) {
                for (const auto& file : meter["files"]) {
                    if (done(file)) found[meter["serial"].get<std::string>() + file["path"].get<std::string>()] = file;
                }
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(200ms);
        }
        return found;
    }
    // The meter's answer once the store has taken it in (it comes up after the service is ready).
    Json whenTakenIn(const std::string& name, const Json& params) {
        Json answer;
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            answer = request(name, params);
        } while (answer.value("StatusMessage", "") == "Device not found" && std::chrono::steady_clock::now() < end &&
                 (std::this_thread::sleep_for(50ms), true));
        return answer;
    }
    static bool underWay(const Json& f) { return f["status"] == "downloading" && f.value("downloadedSize", 0) > 0; }
    // A client of channel "UI".
    std::unique_ptr<WebSocketClient> uiClient() {
        auto ws = std::make_unique<WebSocketClient>(ws_);
        ws->sendText(token_);
        ws->send({{"Request", "subscribeChannel"}, {"token", token_}, {"Params", {{"channel", "UI"}}}});
        return ws;
    }
    // The next "downloadFileStatus" of `status` for the meter path that "UI" carries within `limit`.
    static std::optional<Json> uiMessage(WebSocketClient& ws, const std::string& path, const std::string& status,
                                         std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            const auto message = ws.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (!message) return std::nullopt;
            if (message->value("Request", "") != "downloadFileStatus") continue;
            const Json& file = (*message)["Response"];
            if (file.value("path", "") == path && file.value("status", "") == status) return file;
        }
        return std::nullopt;
    }
    static bool uiCarries(WebSocketClient& ws, const std::string& path, const std::string& status,
                          std::chrono::milliseconds limit) {
        return uiMessage(ws, path, status, limit).has_value();
    }

    int api_ = 0;
    int ws_ = 0;
    std::string token_;
    std::string lastListing_;
    std::unique_ptr<Service> first_;
    std::unique_ptr<Service> service_;
};

TEST_F(AutoDownload, NewFilesLandInTheStoreAndUiClientsFollow) {
    WebSocketClient ws(ws_);
    ws.sendText(token_);
    ws.send({{"Request", "subscribeChannel"}, {"token", token_}, {"Params", {{"channel", "UI"}}}});
    const auto small = waitForFile("/B.WAV", downloaded);
    ASSERT_TRUE(small) << lastListing_;
    const auto big = waitForFile("/DATA1/A.KXL", downloaded);
    ASSERT_TRUE(big) << service_->log();
    EXPECT_TRUE(test::readAll(big->at("afdPath").get<std::string>()) == expected(kBig, 3));
    EXPECT_TRUE(test::readAll(small->at("afdPath").get<std::string>()) == expected(5000, 4));
    const std::string stored = big->at("afdPath");
    EXPECT_NE(stored.find("/70010/DATA1/A_2024-03-06_08-00-00.KXL"), std::string::npos) << stored;

    int progress = 0;
    bool done = false;
    while (const auto message = ws.receive(2s)) {
        if (message->value("Request", "") != "downloadFileStatus") continue;
        ++progress;
        done = done || (*message)["Response"]["status"] == "downloaded";
    }
    EXPECT_TRUE(done);
    // A 4 MB copy in chunks of 131072 bytes has some 30 chunks; its "downloading" messages are
    // held to one every 4 s.
    EXPECT_LT(progress, 12);

    // The store requests over the same copy.
    EXPECT_EQ(request("downloadToServer", {{"device", "70010"}, {"value", "/B.WAV"}})["StatusMessage"],
              "file already downloaded");
    EXPECT_EQ(request("downloadToServer", {{"device", "70099"}, {"value", "/B.WAV"}})["StatusMessage"],
              "Device not found");
    EXPECT_EQ(request("deleteFromServer", {{"device", "70010"}, {"value", small->at("afdPath")}})["Status"], "ok");
    EXPECT_FALSE(std::filesystem::exists(small->at("afdPath").get<std::string>()));
    ASSERT_TRUE(waitForFile(
        "/B.WAV", [](const Json& f) { return f["status"] == "deleted"; }, 5s));
}

TEST_F(AutoDownload, AnUnplugAndARestartMidTransferLoseNoByte) {
    const auto ws = uiClient();
    ASSERT_TRUE(waitForFile("/DATA1/A.KXL", underWay)) << service_->log();
    service_->writeSimDevices(Json::array());
    // Open pages learn of the cut copy at once; before, they kept showing it under way.
    EXPECT_TRUE(uiCarries(*ws, "/DATA1/A.KXL", "disconnected", 2s)) << service_->log();
    const auto cut = waitForFile("/DATA1/A.KXL", [](const Json& f) { return f["status"] == "disconnected"; });
    ASSERT_TRUE(cut) << service_->log();
    service_->writeSimDevices(meterWithFiles());
    ASSERT_TRUE(waitForFile("/DATA1/A.KXL", underWay)) << service_->log();

    // Stopped while the copy runs, started again from the same folder: it resumes.
    ASSERT_EQ(service_->terminate(), 0);
    // The first copy owns the folder: it is kept until the end.
    first_ = std::move(service_);
    service_ = std::make_unique<Service>(Service::sameFolderAs(*first_));
    startService(*service_);
    const auto whole = waitForFile("/DATA1/A.KXL", downloaded);
    ASSERT_TRUE(whole) << service_->log();
    EXPECT_TRUE(test::readAll(whole->at("afdPath").get<std::string>()) == expected(kBig, 3));
    // Started from the first byte once only: both resumes went on from the copy's end.
    const std::string log = service_->log();
    EXPECT_EQ(log.find("Downloading file part: A.KXL 0/"), log.rfind("Downloading file part: A.KXL 0/"));
}

// Copies into the store on request only.
class AutoDownloadOnRequest : public AutoDownload {
protected:
    Json autoDownloadSettings() const override { return {{"enabled", false}}; }
};

// A store copy cut by an unplug is reported "disconnected" on "UI" at once. Before, the row was
// marked in the database and open pages kept showing the copy under way.
TEST_F(AutoDownloadOnRequest, AStoreCopyCutByAnUnplugIsReportedAtOnce) {
    const auto ws = uiClient();
    const Json answer = whenTakenIn("downloadToServer", {{"device", "70010"}, {"value", "/DATA1/A.KXL"}});
    ASSERT_EQ(answer.value("Status", ""), "ok") << answer.dump();
    ASSERT_TRUE(waitForFile("/DATA1/A.KXL", underWay)) << service_->log();
    service_->writeSimDevices(Json::array());
    EXPECT_TRUE(uiCarries(*ws, "/DATA1/A.KXL", "disconnected", 2s)) << service_->log();
    EXPECT_TRUE(waitForFile(
        "/DATA1/A.KXL", [](const Json& f) { return f["status"] == "disconnected"; }, 5s))
        << lastListing_;
}

// A stored file copied again ("force") on a meter whose answers take a while, so that an unplug
// comes while the new copy is made.
class AutoDownloadCopyAgain : public AutoDownloadOnRequest {
protected:
    Json simDevices() const override {
        Json meters = meterWithFiles();
        meters[0]["answerDelayMs"] = 60;
        return meters;
    }
    std::string storedBytes() {
        return postJson(api_, {{"Request", "downloadFile"},
                               {"token", token_},
                               {"Params", {{"device", "70010"}, {"mode", "byPath"}, {"value", "/DATA1/A.KXL"}}}})
            .body;
    }
};

// Its progress counts the bytes of the new copy, and the stored one stays downloadable while it
// is made and after an unplug cut it. Before, the first message read the old whole copy (100 %),
// the row turned "disconnected", and "downloadFile" answered "Device not found".
TEST_F(AutoDownloadCopyAgain, TheStoredCopyStaysDownloadableWhileANewOneIsMadeAndCut) {
    const auto ws = uiClient();
    const Json first = whenTakenIn("downloadToServer", {{"device", "70010"}, {"value", "/DATA1/A.KXL"}});
    ASSERT_EQ(first.value("Status", ""), "ok") << first.dump();
    const auto whole = uiMessage(*ws, "/DATA1/A.KXL", "downloaded", 120s);
    ASSERT_TRUE(whole) << service_->log();
    const std::string when = whole->value("dateDownloaded", "");
    const Json again = request("downloadToServer", {{"device", "70010"}, {"value", "/DATA1/A.KXL"}, {"force", true}});
    ASSERT_EQ(again.value("Status", ""), "ok") << again.dump();
    const auto started = uiMessage(*ws, "/DATA1/A.KXL", "downloading", 30s);
    ASSERT_TRUE(started) << service_->log();
    EXPECT_LT(started->value("downloadedSize", kBig), kBig) << started->dump();
    EXPECT_EQ(started->value("storedCopyDownloaded", ""), when) << started->dump();
    EXPECT_TRUE(storedBytes() == expected(kBig, 3));

    service_->writeSimDevices(Json::array());
    const auto cut = uiMessage(*ws, "/DATA1/A.KXL", "disconnected", 30s);
    ASSERT_TRUE(cut) << service_->log();
    EXPECT_EQ(cut->value("storedCopyDownloaded", ""), when) << cut->dump();
    const std::string served = storedBytes();
    EXPECT_TRUE(served == expected(kBig, 3)) << served.substr(0, 200);
    const auto listed = waitForFile("/DATA1/A.KXL", downloaded, 5s);
    ASSERT_TRUE(listed) << lastListing_;
    EXPECT_EQ(listed->value("dateDownloaded", ""), when);
    EXPECT_FALSE(std::filesystem::exists(listed->at("afdPath").get<std::string>() + ".part"));
}

// Two meters of many small files: their download threads and a client fetching into the store
// write to the one database at once.
class AutoDownloadManyWriters : public AutoDownload {
protected:
    static constexpr int kFiles = 25;
    static std::string nameOf(char meter, int i) { return std::string(1, meter) + std::to_string(i) + ".KXL"; }
    Json simDevices() const override {
        Json meters = Json::array();
        for (const char meter : {'A', 'B'}) {
            Json files = Json::array();
            for (int i = 0; i < kFiles; ++i) {
                char created[32];
                std::snprintf(created, sizeof created, "2024-03-06 08:%02d:%02d", i / 60, i % 60);
                files.push_back({{"path", "/" + nameOf(meter, i)},
                                 {"size", 3000 + i},
                                 {"fill", "noise"},
                                 {"seed", (meter - 'A') * 100 + i},
                                 {"created", created}});
            }
            meters.push_back(
                {{"type", "617"}, {"subtype", "1"}, {"serial", meter == 'A' ? "70021" : "70022"}, {"files", files}});
        }
        return meters;
    }
};

TEST_F(AutoDownloadManyWriters, NoWriterIsLockedOutAndEveryFileIsCopiedOnce) {
    // The client asks for meter B's files while both meters' threads copy theirs.
    std::set<std::string> answers;
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < kFiles; ++i) {
        Json answer;
        do {  // the meter comes up after the service is ready
            answer = request("downloadToServer", {{"device", "70022"}, {"value", "/" + nameOf('B', i)}});
        } while (answer.value("StatusMessage", "") == "Device not found" && std::chrono::steady_clock::now() < end &&
                 (std::this_thread::sleep_for(20ms), true));
        answers.insert(answer.value("Status", "") == "ok" ? "ok" : answer.value("StatusMessage", answer.dump()));
    }
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer == "ok" || answer == "file already downloaded" || answer == "File is beeing downloaded")
            << answer;
    }
    for (const char meter : {'A', 'B'}) {
        for (int i = 0; i < kFiles; ++i) {
            const auto file = waitForFile("/" + nameOf(meter, i), downloaded);
            ASSERT_TRUE(file) << nameOf(meter, i) << "\n" << lastListing_;
            EXPECT_TRUE(test::readAll(file->at("afdPath").get<std::string>()) ==
                        expected(3000 + i, static_cast<std::uint64_t>((meter - 'A') * 100 + i)))
                << nameOf(meter, i);
        }
    }
    const std::string log = service_->log();
    EXPECT_EQ(log.find("locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("Auto downloader failed"), std::string::npos);
    EXPECT_EQ(log.find("Download into the store failed"), std::string::npos) << log;
    for (const char meter : {'A', 'B'}) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string start = "Downloading file part: " + nameOf(meter, i) + " 0/";
            EXPECT_EQ(log.find(start), log.rfind(start)) << start;
        }
    }
}

// A store fed by many clients' requests: two meters, each with one large file whose copy the
// others wait behind, and many small ones. Only the requests move.
class AutoDownloadStoreQueue : public AutoDownload {
protected:
    static constexpr int kSmall = 75;
    static constexpr std::uint64_t kLarge = 1500000;
    static std::string smallName(char meter, int i) { return std::string(1, meter) + std::to_string(i) + ".KXL"; }
    static std::string serialOf(char meter) { return meter == 'A' ? "70031" : "70032"; }
    static std::uint64_t seedOf(char meter, int i) { return static_cast<std::uint64_t>((meter - 'A') * 1000 + i + 1); }
    Json autoDownloadSettings() const override { return {{"enabled", false}}; }
    Json simDevices() const override {
        Json meters = Json::array();
        for (const char meter : {'A', 'B'}) {
            Json files = Json::array({{{"path", "/BIG.KXL"}, {"size", kLarge}, {"created", "2024-03-05 08:00:00"}}});
            for (int i = 0; i < kSmall; ++i) {
                char created[32];
                std::snprintf(created, sizeof created, "2024-03-06 08:%02d:%02d", i / 60, i % 60);
                files.push_back({{"path", "/" + smallName(meter, i)},
                                 {"size", 2000 + i},
                                 {"fill", "noise"},
                                 {"seed", seedOf(meter, i)},
                                 {"created", created}});
            }
            meters.push_back({{"type", "617"}, {"subtype", "1"}, {"serial", serialOf(meter)}, {"files", files}});
        }
        return meters;
    }
    // Threads ("task") or descriptors ("fd") of the service now.
    std::size_t entries(const char* kind) const {
        std::size_t n = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(service_->pid()) + "/" + kind, ec), end;
             !ec && it != end; it.increment(ec)) {
            ++n;
        }
        return n;
    }
};

TEST_F(AutoDownloadStoreQueue, ManyRequestsKeepThreadsAndDescriptorsAndNoneIsLostToARestart) {
    for (const char meter : {'A', 'B'}) {
        const Json answer = whenTakenIn("downloadToServer", {{"device", serialOf(meter)}, {"value", "/BIG.KXL"}});
        ASSERT_EQ(answer.value("Status", ""), "ok") << answer.dump();
    }
    // The two large copies run: the meters' workers and their connections are up.
    const std::size_t threads = entries("task");
    const std::size_t descriptors = entries("fd");
    std::size_t mostThreads = threads;
    std::size_t mostDescriptors = descriptors;
    for (int i = 0; i < kSmall; ++i) {
        for (const char meter : {'A', 'B'}) {
            const Json answer =
                request("downloadToServer", {{"device", serialOf(meter)}, {"value", "/" + smallName(meter, i)}});
            ASSERT_EQ(answer.value("Status", ""), "ok") << smallName(meter, i) << " " << answer.dump();
        }
        if (i % 10 == 0) {
            mostThreads = std::max(mostThreads, entries("task"));
            mostDescriptors = std::max(mostDescriptors, entries("fd"));
        }
    }
    EXPECT_LE(mostThreads, threads + 4);
    EXPECT_LE(mostDescriptors, descriptors + 12);

    // Stopped with most of the requests still waiting; the next start takes them up.
    ASSERT_EQ(service_->terminate(), 0);
    first_ = std::move(service_);
    service_ = std::make_unique<Service>(Service::sameFolderAs(*first_));
    startService(*service_);
    const auto files = waitForFiles(2 * (kSmall + 1), downloaded, 120s);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(2 * (kSmall + 1))) << lastListing_;
    const std::string log = service_->log();
    for (const char meter : {'A', 'B'}) {
        for (int i = 0; i < kSmall; ++i) {
            const auto& file = files.at(serialOf(meter) + "/" + smallName(meter, i));
            EXPECT_TRUE(test::readAll(file.at("afdPath").get<std::string>()) == expected(2000 + i, seedOf(meter, i)))
                << smallName(meter, i);
            const std::string start = "Downloading file part: " + smallName(meter, i) + " 0/";
            EXPECT_NE(log.find(start), std::string::npos) << start;
            EXPECT_EQ(log.find(start), log.rfind(start)) << start;
        }
    }
    const auto failed = log.find("Download into the store failed");
    EXPECT_EQ(failed, std::string::npos) << log.substr(failed == std::string::npos ? 0 : failed, 400);
}

// The store folder set to another one: what lies in the earlier folder stays the store's.
class AutoDownloadStoreFolder : public AutoDownload {
protected:
    static Json meterHolding(const std::vector<std::string>& names) {
        Json files = Json::array();
        for (std::size_t i = 0; i < names.size(); ++i) {
            files.push_back({{"path", "/" + names[i]},
                             {"size", 3000 + i},
                             {"fill", "noise"},
                             {"seed", i + 1},
                             {"created", "2024-03-06 08:00:0" + std::to_string(i)}});
        }
        return Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "70041"}, {"files", files}}});
    }
    Json simDevices() const override { return meterHolding({"A.KXL", "B.KXL"}); }
};

TEST_F(AutoDownloadStoreFolder, CopiesOfTheEarlierFolderAreServedListedAndDeletable) {
    const auto before = waitForFiles(2, downloaded);
    ASSERT_EQ(before.size(), 2u) << lastListing_;
    const std::string copyOfA = before.at("70041/A.KXL").at("afdPath");

    // A new folder, and a meter that no longer holds A or B: their copies can come from the
    // earlier folder only.
    ASSERT_EQ(service_->terminate(), 0);
    first_ = std::move(service_);
    service_ = std::make_unique<Service>(Service::sameFolderAs(*first_));
    Json settings = config();
    const auto newFolder = service_->folder() / "store2";
    settings["app"]["autoDownload"]["path"] = newFolder.string();
    std::ofstream(service_->folder() / "config.json") << settings.dump(4);
    service_->writeSimDevices(meterHolding({"C.KXL"}));
    startService(*service_);

    const auto c = waitForFile("/C.KXL", downloaded);
    ASSERT_TRUE(c) << lastListing_;
    EXPECT_EQ(c->at("afdPath").get<std::string>().rfind(newFolder.string(), 0), 0u) << c->dump();
    const HttpReply a = postJson(api_, {{"Request", "downloadFile"},
                                        {"token", token_},
                                        {"Params", {{"device", "70041"}, {"mode", "byPath"}, {"value", "/A.KXL"}}}});
    EXPECT_TRUE(a.body == expected(3000, 1)) << a.body.substr(0, 200);
    const auto listedA = waitForFile("/A.KXL", downloaded, 5s);
    ASSERT_TRUE(listedA);
    EXPECT_EQ(listedA->at("afdPath"), copyOfA);
    EXPECT_EQ(request("downloadToServer", {{"device", "70041"}, {"value", "/B.KXL"}})["StatusMessage"],
              "file already downloaded");
    EXPECT_EQ(request("deleteFromServer", {{"device", "70041"}, {"value", copyOfA}})["Status"], "ok");
    EXPECT_FALSE(std::filesystem::exists(copyOfA));
    EXPECT_EQ(service_->log().find("outside the store"), std::string::npos);
}

}  // namespace
}  // namespace orva::e2e
