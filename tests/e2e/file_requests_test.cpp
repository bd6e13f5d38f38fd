// The meter file requests against the running service over a simulated meter holding files of
// several MB: listing, downloads over HTTP and WebSocket, an archive checked by unzip, deletion.

#include <gtest/gtest.h>

#include "core/command_runner.hpp"
#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"

namespace orva::e2e {
namespace {

// The bytes of a simulated file of `size` bytes from offset `from` to its end: expected(2500001,
// 1500001) gives 1000000 bytes. `from` must not exceed `size`, as the unsigned difference would
// wrap to a huge length.
std::string expected(std::uint64_t size, std::uint64_t from = 0, sim::SimFill fill = sim::SimFill::mod251,
                     std::uint64_t seed = 1) {
    const Bytes b = sim::simBytes(fill, seed, from, static_cast<std::size_t>(size - from));
    return std::string(b.begin(), b.end());
}

// GoogleTest builds a new fixture for each test, so each has its own service and meter, and a file
// deleted in one test is still there for the others.
class FileRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions options;
        // Fill and seed given here must be repeated in expected() by the tests; A.KXL names
        // neither and matches its defaults.
        options.simDevices =
            Json::array({{{"type", "617"},
                          {"subtype", "1"},
                          {"serial", "70001"},
                          {"files",
                           {{{"path", "/DATA1/A.KXL"}, {"size", 3000000}, {"created", "2024-03-06 08:00:00"}},
                            {{"path", "/B.KXL"}, {"size", 2500001}, {"fill", "noise"}, {"seed", 7}},
                            {{"path", "/DATA1/SUB/C.KXL"}, {"size", 1000}},
                            {{"path", "/E.KXL"}, {"size", 0}}}}}});
        client_ = std::make_unique<LoggedInService>(options);
        // Set before the start, so that TearDown also ends a service whose start or login failed.
        service_ = &client_->service();
        api_ = client_->apiPort();
        ws_ = client_->wsPort();
        ASSERT_TRUE(client_->start());
        token_ = client_->token();
        // Needs the token of the login above. Without this wait a first request could come before
        // the meter's files can be asked for.
        ASSERT_TRUE(waitForMeterFiles(api_, token_, "70001")) << "the meter was not registered " << service_->log();
    }
    // Runs after a failed SetUp too, hence the null check. It makes a clean exit on SIGTERM part
    // of each test.
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    Json call(const Json& command) { return client_->call(command); }
    Json request(const std::string& name, Json params = Json::object()) {
        return client_->request(name, std::move(params));
    }
    // Gives the HTTP reply itself, for answers that are file bytes or whose headers matter;
    // request() gives only the parsed JSON.
    HttpReply file(const std::string& name, Json params) { return client_->post(name, std::move(params)); }
    static std::vector<std::string> names(const Json& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f["name"]);
        return out;
    }

    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
    int api_ = 0;
    int ws_ = 0;
    std::string token_;
};

// Downloads come first: a listing makes every transfer of the meter use small chunks for 5 minutes.
TEST_F(FileRequests, DownloadsOverHttpAndWebSocketAreByteIdentical) {
    const HttpReply whole = file("downloadFile", {{"device", "70001"}, {"mode", "byPath"}, {"value", "/DATA1/A.KXL"}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    EXPECT_EQ(whole.header("content-length"), "3000000");
    EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"A.KXL\"");
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not megabytes of
    // content.
    EXPECT_TRUE(whole.body == expected(3000000)) << whole.body.size();

    // The device is given as a number here and as text elsewhere; both must find the meter. From
    // offset 1500001 of 2500001 bytes, exactly 1000000 remain.
    const HttpReply tail =
        file("downloadFile", {{"device", 70001}, {"mode", "byPath"}, {"value", "/B.KXL"}, {"offset", 1500001}});
    EXPECT_EQ(tail.header("content-length"), "1000000");
    EXPECT_TRUE(tail.body == expected(2500001, 1500001, sim::SimFill::noise, 7)) << tail.body.size();

    // A missing file is answered with a JSON error in place of file bytes.
    const HttpReply missing = file("downloadFile", {{"device", "70001"}, {"mode", "byPath"}, {"value", "/NONE.KXL"}});
    EXPECT_EQ(missing.json()["StatusMessage"], "File not found");

    WebSocketClient ws(ws_);
    // The bare token goes first, as plain text and not as a JSON string; the requests after it
    // still carry the token themselves.
    ws.sendText(token_);
    ws.send({{"Request", "downloadFile"},
             {"token", token_},
             {"Params", {{"device", "70001"}, {"mode", "byPath"}, {"value", "/B.KXL"}}}});
    std::string received;
    // The file may come in several binary messages, joined here in order; text messages in between
    // are passed over. The 10 s limit holds for each message, not for the whole file.
    while (received.size() < 2500001) {
        bool binary = false;
        const auto message = ws.receiveRaw(10s, &binary);
        ASSERT_TRUE(message) << received.size();
        if (binary) received += *message;
    }
    EXPECT_TRUE(received == expected(2500001, 0, sim::SimFill::noise, 7));
    // The connection serves the next request after the file.
    ws.send({{"Request", "getStatus"}, {"token", token_}});
    // Anything left over from the file would be read here in place of the status reply.
    const auto status = ws.receive(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["Status"], "ok");
}

TEST_F(FileRequests, AnArchivePassesUnzipWithTheExactBytes) {
    const HttpReply zip = file("downloadFileList", {{"device", "70001"}, {"files", {"/DATA1/A.KXL", "/B.KXL", "/E"}}});
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header("content-type"), "application/zip");
    EXPECT_EQ(zip.header("content-disposition"), "attachment; filename=\"70001.zip\"");
    // The archive is sent in chunks, and `complete` is set only by the closing chunk of size zero,
    // so a cut-off transfer fails here before unzip sees it.
    EXPECT_TRUE(zip.chunked && zip.complete);
    test::TempDir dir("orva-e2e-zip");
    const auto path = dir / "70001.zip";
    test::writeText(path, zip.body);
    PosixCommandRunner runner;
    // `unzip -t` checks the structure and the checksums of the entries; the comparison after
    // unpacking then shows that the content is the meter's own.
    const auto checked = runner.run({"unzip", "-t", path.string()}, {{}, 60s});
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errorOutput;
    EXPECT_NE(checked.output.find("No errors detected"), std::string::npos) << checked.output;
    // Entry names in the archive lack the leading slash of the meter's paths: "/DATA1/A.KXL" is
    // unpacked as "DATA1/A.KXL" below the output folder.
    struct Entry {
        const char* name;
        std::string bytes;
    } entries[] = {
        {"DATA1/A.KXL", expected(3000000)}, {"B.KXL", expected(2500001, 0, sim::SimFill::noise, 7)}, {"E", ""}};
    const auto unpacked = runner.run({"unzip", "-q", path.string(), "-d", (dir / "out").string()}, {{}, 60s});
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.errorOutput;
    for (const auto& e : entries) {
        const std::string got = test::readAll(dir / "out" / e.name);
        EXPECT_TRUE(got == e.bytes) << e.name << " " << got.size();
    }
    // One unknown path refuses the whole list: the answer is a JSON error naming that path, not an
    // archive of the files that do exist.
    const Json refused = file("downloadFileList", {{"device", "70001"}, {"files", {"/B.KXL", "/NOPE.KXL"}}}).json();
    EXPECT_EQ(refused["StatusMessage"], "File not found: /NOPE.KXL");
}

TEST_F(FileRequests, ListDeleteAndListAgain) {
    const Json flat = request("getFileList");
    ASSERT_EQ(flat["Status"], "ok") << flat.dump();
    ASSERT_EQ(flat["Response"].size(), 1u);
    EXPECT_EQ(flat["Response"][0]["serial"], "70001");
    const Json& files = flat["Response"][0]["files"];
    // The order counts: files of a subfolder come before those of the folder that holds it, and
    // the root's files come last.
    EXPECT_EQ(names(files), (std::vector<std::string>{"/DATA1/SUB/C.KXL", "/DATA1/A.KXL", "/B.KXL", "/E"}));
    // Compared as text, so the order of the keys is checked along with the values.
    EXPECT_EQ(files[1].dump(),
              R"({"name":"/DATA1/A.KXL","size":3000000,"dateCreated":"2024-03-06 08:00:00","type":"KXL"})");
    // The type filter is written in lower case and still matches "KXL". In tree mode folders are
    // nested keys, a folder's own files sit under ".", and a name there has no path.
    const Json tree = request("getFileList", {{"mode", "tree"}, {"types", {"kxl"}}});
    EXPECT_EQ(tree["Response"][0]["files"]["DATA1"]["SUB"]["."][0]["name"], "C.KXL");

    const Json deleted = request("deleteFile", {{"device", "70001"}, {"path", "/DATA1/SUB/C.KXL"}});
    EXPECT_EQ(deleted["Status"], "ok") << deleted.dump();
    EXPECT_EQ(deleted["Response"]["message"], "File deleted successfully");
    // Deleting the same path again shows that the file is gone from the meter and that this is
    // reported as an error.
    EXPECT_EQ(request("deleteFile", {{"device", "70001"}, {"path", "/DATA1/SUB/C.KXL"}})["StatusMessage"],
              "File not found");
    // This path holds ';' and '#', which end and begin commands to a meter, and must be refused.
    EXPECT_EQ(request("deleteFile", {{"device", "70001"}, {"path", "/A;#1,S0"}})["Status"], "error");
    // Only the deleted file is missing, so the refused request above removed nothing.
    const Json again = request("getFileList");
    EXPECT_EQ(names(again["Response"][0]["files"]), (std::vector<std::string>{"/DATA1/A.KXL", "/B.KXL", "/E"}));
}

}  // namespace
}  // namespace orva::e2e
