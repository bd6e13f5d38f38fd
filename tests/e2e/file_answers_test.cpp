// File answers under careless clients and slow producers, against the running service with its
// answer bounds shortened (sim-limits.json): a client that stops reading gives its meter back, an
// archive entry larger than the spill budget and a slowly growing recording keep their answers
// open until they are whole, and an archive that loses a file part-way ends unfinished.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "core/command_runner.hpp"
#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace orva::e2e {
namespace {

constexpr std::uint64_t kBig = 4000000;
constexpr std::uint64_t kSmall = 20000;
constexpr std::uint64_t kRecording = 30000;

std::string expected(std::uint64_t size, sim::SimFill fill = sim::SimFill::mod251, std::uint64_t seed = 1) {
    const Bytes b = sim::simBytes(fill, seed, 0, static_cast<std::size_t>(size));
    return std::string(b.begin(), b.end());
}

class FileAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions options;
        // Stall limits of 1.5 s instead of minutes, and 1 MiB of spill for all archives.
        options.files = {{"sim-limits.json", R"({"fileStallMs": 1500, "fileClientStallMs": 1500,
                                                "spillPerArchive": 1048576, "spillTotal": 1048576})"}};
        // A recording that grows at every second look only, then goes on in a new file.
        const Json recording = {
            {"path", "/REC1.KXL"},
            {"size", kRecording},
            {"growBy", 10000},
            {"growEvery", 2},
            {"then", {{"path", "/REC2.KXL"}, {"size", 90000}, {"growBy", 45000}, {"fill", "noise"}}}};
        options.simDevices = Json::array({{{"type", "617"},
                                           {"subtype", "1"},
                                           {"serial", "70101"},
                                           {"files",
                                            {{{"path", "/BIG.KXL"}, {"size", kBig}, {"fill", "noise"}, {"seed", 3}},
                                             {{"path", "/SMALL.KXL"}, {"size", kSmall}},
                                             recording}}}});
        client_ = std::make_unique<LoggedInService>(options);
        service_ = &client_->service();
        api_ = client_->apiPort();
        ASSERT_TRUE(client_->start());
        token_ = client_->token();
        ASSERT_TRUE(waitForMeterFiles(api_, token_, "70101")) << "the meter was not registered " << service_->log();
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    Json call(const Json& command) { return client_->call(command); }
    Json command(const std::string& name, Json params) { return client_->envelope(name, std::move(params)); }
    Json request(const std::string& name, Json params = Json::object()) {
        return client_->request(name, std::move(params));
    }
    HttpReply file(const std::string& name, Json params) { return client_->post(name, std::move(params)); }
    bool logHolds(const std::string& text, std::chrono::seconds limit) { return service_->waitForLog(text, limit); }

    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
    int api_ = 0;
    std::string token_;
};

// A client that asks for a file and then reads nothing holds the meter's store fetch back only
// until the stall limit gives its answer up.
TEST_F(FileAnswers, AClientThatStopsReadingGivesTheMeterBack) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // little room in the kernel for what the client does not read
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in addr = test::loopbackAddress(api_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string body =
        command("downloadFile", {{"device", "70101"}, {"mode", "byPath"}, {"value", "/BIG.KXL"}}).dump();
    const std::string post =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
    ASSERT_TRUE(logHolds("Downloading file part: BIG.KXL", 10s)) << service_->log();

    Json fetch;
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {  // the store takes the meter in a moment after it answers
        fetch = request("downloadToServer", {{"device", "70101"}, {"value", "/SMALL.KXL"}});
    } while (fetch.value("Status", "") != "ok" && std::chrono::steady_clock::now() < end &&
             (std::this_thread::sleep_for(50ms), true));
    ASSERT_EQ(fetch["Status"], "ok") << fetch.dump();
    ASSERT_TRUE(logHolds("File answer not read for", 15s)) << service_->log();
    bool stored = false;
    for (int i = 0; i < 200 && !stored; ++i) {
        for (const auto& meter : request("getFileListFromServer").value("Response", Json::array())) {
            for (const auto& f : meter["files"])
                stored = stored || (f["path"] == "/SMALL.KXL" && f["status"] == "downloaded");
        }
        if (!stored) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stored) << service_->log();
    // The store's copy waited for the high-priority transfer: it came only once that was given up.
    const std::string log = service_->log();
    EXPECT_LT(log.find("File answer not read for"), log.find("Downloading file part: SMALL.KXL")) << log;
    ::close(fd);
}

// The big entry takes longer to deflate than the stall limit, sends nothing meanwhile, and is larger
// than the whole spill budget: it waits for the spill alone and the answer stays open until the
// archive is whole.
TEST_F(FileAnswers, AnArchiveEntryLargerThanItsSpillCompletesPastTheStallLimit) {
    const HttpReply zip = file("downloadFileList", {{"device", "70101"}, {"files", {"/SMALL.KXL", "/BIG.KXL"}}});
    ASSERT_EQ(zip.status, 200);
    EXPECT_TRUE(zip.chunked && zip.complete) << service_->log();
    test::TempDir dir("orva-e2e-spill");
    const auto path = dir / "70101.zip";
    test::writeText(path, zip.body);
    PosixCommandRunner runner;
    const auto checked = runner.run({"unzip", "-t", path.string()}, {{}, 60s});
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errorOutput;
    const auto unpacked = runner.run({"unzip", "-q", path.string(), "-d", (dir / "out").string()}, {{}, 60s});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errorOutput;
    EXPECT_TRUE(test::readAll(dir / "out" / "BIG.KXL") == expected(kBig, sim::SimFill::noise, 3));
    EXPECT_TRUE(test::readAll(dir / "out" / "SMALL.KXL") == expected(kSmall));
}

// Unplugged part-way through its big file, the archive ends without its last chunk and without its
// central directory: the client cannot take it for whole.
TEST_F(FileAnswers, AnArchiveThatLosesAFilePartWayEndsUnfinished) {
    std::thread unplug([this] {
        if (service_->waitForLog("Downloading file part: BIG.KXL 262144/", 20s))
            service_->writeSimDevices(Json::array());
    });
    const HttpReply zip = file("downloadFileList", {{"device", "70101"}, {"files", {"/SMALL.KXL", "/BIG.KXL"}}});
    unplug.join();
    EXPECT_EQ(zip.status, 200);
    EXPECT_TRUE(zip.chunked);
    EXPECT_FALSE(zip.complete);
    EXPECT_EQ(zip.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
    EXPECT_TRUE(service_->waitForLog("The archive ends unfinished", 5s)) << service_->log();
}

// The recording grows more slowly than the stall limit, and the meter then goes on in a new file:
// the answer stays open while the meter records, and holds the first file exactly.
TEST_F(FileAnswers, ARecordingIsAnsweredWholeAcrossSlowGrowthAndANewFile) {
    const HttpReply current = file("downloadFile", {{"device", "70101"}, {"mode", "current"}, {"value", "KXL"}});
    ASSERT_EQ(current.status, 200);
    EXPECT_EQ(current.header("content-disposition"), "attachment; filename=\"REC1.KXL\"");
    EXPECT_TRUE(current.chunked && current.complete) << service_->log();
    EXPECT_TRUE(current.body == expected(kRecording)) << current.body.size();
}

}  // namespace
}  // namespace orva::e2e
