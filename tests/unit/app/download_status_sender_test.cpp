// The progress messages: their members per status, their text form and the throttle.
#include <gtest/gtest.h>

#include <fstream>

#include "app/download_status_sender.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The default path names a file that is not expected to exist, and the download time carries
// microseconds that the message is expected to drop.
json record(const std::string& status, const std::string& afdPath = "/nowhere/a.KXL") {
    return {{"device_serial", "34567"},
            {"onDevicePath", "/L001/M0001.DAT"},
            {"onDeviceSize", 100000},
            {"date_created", "2024-03-01 12:00:00"},
            {"afdPath", afdPath},
            {"status", status},
            {"dateDownloaded", "2024-03-01 12:05:00.123456"}};
}

// Time stands still until a test moves now, so the throttle can be checked without waiting. Both
// functions capture this, so a Rig must stay where it was made.
struct Rig {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> sent;
    Sender sender{[this](const std::string& m) { sent.push_back(m); }, [this] { return now; }};
};

TEST(Sender, MembersPerStatus) {
    test::TempDir dir("sender");
    const auto copy = dir / "part";
    // The temporary stream closes at the end of the statement, so the five bytes are on disk
    // before the message measures them.
    std::ofstream(copy) << "12345";
    // The whole text is compared, which also fixes the order of the members and the blanks after
    // colons and commas. The size stays 100000 while downloadedSize is the 5 bytes found on disk.
    EXPECT_EQ(Sender::message(record("downloading", copy.string())),
              "{\"Request\": \"downloadFileStatus\", \"Response\": {\"serial\": \"34567\", \"path\": "
              "\"/L001/M0001.DAT\", \"size\": 100000, \"dateCreated\": \"2024-03-01 12:00:00\", \"afdPath\": \"" +
                  copy.string() + "\", \"status\": \"downloading\", \"downloadedSize\": 5}}");
    // No file is there to measure, so the count is 0 rather than an error.
    EXPECT_NE(Sender::message(record("current")).find("\"downloadedSize\": 0}"), std::string::npos);
    const auto done = Sender::message(record("downloaded"));
    EXPECT_NE(done.find("\"dateDownloaded\": \"2024-03-01 12:05:00\"}"), std::string::npos);
    EXPECT_EQ(done.find("downloadedSize"), std::string::npos);
    for (const char* status : {"failed", "deleted", "skipped"}) {
        const auto text = Sender::message(record(status));
        EXPECT_EQ(text.find("downloadedSize"), std::string::npos) << status;
        EXPECT_EQ(text.find("dateDownloaded"), std::string::npos) << status;
    }
    // A new copy of a stored file is made beside the whole one, which stays stored meanwhile.
    auto again = record("downloading", (dir / "whole").string());
    std::ofstream(dir / "whole") << "0123456789";
    // The stored file has 10 bytes and the new copy 5, so a downloadedSize of 5 shows that
    // copyPath is measured in preference to afdPath.
    again["copyPath"] = copy.string();
    again["storedCopyDownloaded"] = "2024-03-01 12:05:00.123456";
    EXPECT_NE(Sender::message(again).find("\"downloadedSize\": 5, \"storedCopyDownloaded\": \"2024-03-01 12:05:00\"}"),
              std::string::npos)
        << Sender::message(again);
    again["status"] = "disconnected";
    EXPECT_NE(Sender::message(again).find("\"storedCopyDownloaded\": \"2024-03-01 12:05:00\"}"), std::string::npos);
    // Once the new copy is complete, the date of the earlier one is no longer reported.
    again["status"] = "downloaded";
    EXPECT_EQ(Sender::message(again).find("storedCopyDownloaded"), std::string::npos);
    auto odd = record("failed");
    // The message is pure ASCII: the two bytes of é become one escape, while the four-byte note
    // sign, U+1F3B5, needs the surrogate pair d83c and dfb5.
    odd["onDevicePath"] = "/M\xc3\xa9s\xf0\x9f\x8e\xb5.DAT";
    EXPECT_NE(Sender::message(odd).find("/M\\u00e9s\\ud83c\\udfb5.DAT"), std::string::npos);
}

TEST(Sender, DownloadingMessagesOfAFileAreHeldToOneEveryFourSeconds) {
    Rig r;
    for (int i = 0; i < 20; ++i) {  // a chunk every 0.5 s
        r.sender.send_status(record("downloading"));
        r.now += 500ms;
    }
    EXPECT_EQ(r.sent.size(), 3u);  // at 0, 4 and 8 s
    // The loop left the clock at 10 s, so this is 11 s, only 3 s after the message sent at 8 s.
    r.now += 1s;
    r.sender.send_status(record("downloaded"));
    EXPECT_EQ(r.sent.size(), 4u);  // never held back
    r.now += 2s;
    // At 13 s this is the fifth message and opens a new window. If it did not count, the one at 15
    // s would be 7 s after the last "downloading" message and would go out.
    r.sender.send_status(record("current"));
    r.now += 2s;
    r.sender.send_status(record("downloading"));
    EXPECT_EQ(r.sent.size(), 5u);  // 2 s after the "current" one: held back
    r.sender.send_status(record("downloading", "/other/file"));
    EXPECT_EQ(r.sent.size(), 6u);  // each stored file has its own window
}

}  // namespace
}  // namespace orva
