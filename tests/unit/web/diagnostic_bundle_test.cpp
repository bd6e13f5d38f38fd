/*
 * Builds diagnostic archives from a throwaway data folder, then judges them with the system's
 * unzip and by looking at what the folder holds afterwards. The fixture lays out logs, a SQLite
 * database and two meter sources, and describes them in an environment that a test can alter
 * before it constructs the bundle and calls build(). The answer carries the archive as an open
 * file, so its bytes are read through the descriptor and not by name. build() also leaves its
 * database copy and the setup files under the logs folder, where several tests inspect them.
 */
#include "web/diagnostic_bundle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "sim/log_capture.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Returns only what the command prints to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers must look for text that only a successful run prints.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The answer's archive, read from its open file, saved as `file`.
void saveArchive(const WebAnswer& answer, const fs::path& file) {
    // A failed ASSERT here returns from this helper alone. The calling test runs on and fails at
    // its own check of the file that was not saved.
    ASSERT_TRUE(answer.openFile);
    std::string bytes(answer.openFile->size(), '\0');
    // pread takes its offset as an argument, so the position of the answer's descriptor is neither
    // relied on nor moved. A short read counts as a failure, not as a reason to read on.
    ASSERT_EQ(::pread(answer.openFile->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    std::ofstream(file, std::ios::binary) << bytes;
}

class Bundle : public ::testing::Test {
protected:
    void SetUp() override {
        write(dir_.path() / "logs" / "debug.log", std::string(300000, 'd'));
        write(dir_.path() / "logs" / "error.log", "one error\n");
        // The connection is local to SetUp and closes when it returns, so a test can remove or
        // replace the database file without a handle still open on it.
        SQLite::Database db((dir_.path() / "database.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (name TEXT); INSERT INTO files VALUES ('a.kxl');");
        environment_.dataDir = dir_.path();
        environment_.logsDir = dir_.path() / "logs";
        environment_.answerPause = 0ms;
        environment_.systemReport = [] { return std::string("=== System Information ===\n"); };
        // The list is read from the fixture at each call, so a test can assign meters_ after SetUp
        // and still have its own meters packed.
        environment_.meters = [this] { return meters_; };
        // The first meter delivers three bytes. The second throws while its setup is fetched,
        // which must cost the bundle that one file and not the whole archive.
        meters_ = {
            {"617", "12345",
             [] {
                 return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
             }},
            {"663", "54321",
             []() -> std::optional<std::vector<std::uint8_t>> { throw std::runtime_error("meter gone"); }},
        };
    }

    test::TempDir dir_{"orva-bundle"};
    BundleEnvironment environment_;
    std::vector<MeterSetupSource> meters_;
};

TEST_F(Bundle, PacksTheLogsSetupsDatabaseAndReport) {
    sim::LogCapture log;
    // The pause before the answer is the server's to keep: building never sleeps through it.
    environment_.answerPause = std::chrono::hours(1);
    DiagnosticBundle bundle(environment_);
    const WebAnswer answer = bundle.build();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.sendAfter, std::chrono::hours(1));
    EXPECT_EQ(answer.contentType, "application/zip");
    const std::string name = bundleArchiveName(std::chrono::system_clock::now());
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_NE(answer.headers[0].second.find(name), std::string::npos) << answer.headers[0].second;
    EXPECT_TRUE(fs::exists(dir_.path() / name));

    const fs::path saved = dir_.path() / "saved.zip";
    saveArchive(answer, saved);
    EXPECT_NE(run("unzip -t " + saved.string()).find("No errors detected"), std::string::npos);
    // The listing has one entry name per line, so a name followed by a line break matches only
    // where an entry ends: "debug.log" would not match "debug.log.1".
    const std::string listing = run("unzip -Z1 " + saved.string());
    for (const char* entry :
         {"debug.log", "error.log", "database.db", "system_info.txt", "device_setups/617_12345_setup.kxt"}) {
        EXPECT_NE(listing.find(std::string(entry) + "\n"), std::string::npos) << entry << "\n" << listing;
    }
    // The logs folder's contents sit at the top of the archive, without the folder's own name in
    // front.
    EXPECT_EQ(listing.find("logs/"), std::string::npos);
    EXPECT_EQ(listing.find("54321"), std::string::npos);
    // A folder's own files come before its subfolders.
    EXPECT_GT(listing.find("device_setups/"), listing.find("system_info.txt"));
    EXPECT_EQ(run("unzip -p " + saved.string() + " device_setups/617_12345_setup.kxt"), std::string("\x01\x02\x03"));
    EXPECT_EQ(run("unzip -p " + saved.string() + " debug.log").size(), 300000u);
    EXPECT_TRUE(log.contains("Saved setup file for device 12345"));
    EXPECT_TRUE(log.contains("Error downloading setup for device 54321: meter gone")) << log.text();

    // The copy made for the archive stays in the logs folder. Opening it read-only means a missing
    // copy throws here and is not created empty.
    SQLite::Database copy((dir_.path() / "logs" / "database.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT name FROM files").getString(), "a.kxl");
}

TEST_F(Bundle, SetupFileNamesOnlyOfSafeParts) {
    // Only the first of these five may produce a file. An empty first part is accepted and gives
    // "_777_setup.kxt", the next two hold path separators, the fourth delivers zero bytes and the
    // fifth delivers no value.
    meters_ = {
        {"", "777", [] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9}); }},
        {"617", "../../evil", [] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9}); }},
        {"6/7", "1", [] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9}); }},
        {"617", "888", [] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}); }},
        {"617", "999", [] { return std::optional<std::vector<std::uint8_t>>(); }},
    };
    sim::LogCapture log;
    DiagnosticBundle bundle(environment_);
    ASSERT_EQ(bundle.build().status, 200);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "logs" / "device_setups")) {
        files.push_back(entry.path().filename().string());
    }
    // Comparing the whole listing proves both that the accepted file is there and that the other
    // four left nothing beside it.
    EXPECT_EQ(files, std::vector<std::string>{"_777_setup.kxt"});
    EXPECT_FALSE(fs::exists(dir_.path() / "evil_setup.kxt"));
    EXPECT_TRUE(log.contains("Error downloading setup for device ../../evil:"));
    EXPECT_TRUE(log.contains("Error downloading setup for device 999: Download setup fail"));
}

TEST_F(Bundle, OnlyTheNewestArchiveStaysAndAnOlderDatabaseCopyIsKept) {
    write(dir_.path() / "OrvaLINK_logs_240101.zip", "old");
    // It shares the archives' prefix but not their .zip ending, so removing old archives by prefix
    // alone would delete it.
    write(dir_.path() / "OrvaLINK_logs_notes.txt", "kept");
    // With no database to copy from, the copy left by an earlier bundle has to survive the build
    // untouched.
    fs::remove(dir_.path() / "database.db");
    write(dir_.path() / "logs" / "database.db", "older copy");
    environment_.clock = [] {
        std::tm day{};
        // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 14 mean 14 March 2025, which
        // the archive name shows as 250314. mktime reads the fields as local time.
        day.tm_year = 125;
        day.tm_mon = 2;
        day.tm_mday = 14;
        day.tm_hour = 12;
        return std::chrono::system_clock::from_time_t(std::mktime(&day));
    };
    DiagnosticBundle bundle(environment_);
    const WebAnswer answer = bundle.build();
    EXPECT_NE(answer.headers[0].second.find("OrvaLINK_logs_250314.zip"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() / "OrvaLINK_logs_240101.zip"));
    EXPECT_TRUE(fs::exists(dir_.path() / "OrvaLINK_logs_250314.zip"));
    EXPECT_TRUE(fs::exists(dir_.path() / "OrvaLINK_logs_notes.txt"));
    EXPECT_EQ(test::readAll(dir_.path() / "logs" / "database.db"), "older copy");
}

TEST_F(Bundle, TwoAtOnceBothCompleteAndOneArchiveIsLeft) {
    DiagnosticBundle bundle(environment_);
    WebAnswer first;
    WebAnswer second;
    // Both threads call build() on the same object, but each writes its own answer, and the
    // answers are read only after the joins.
    std::thread a([&] { first = bundle.build(); });
    std::thread b([&] { second = bundle.build(); });
    a.join();
    b.join();
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    // Each archive is read whole from its open file, though the later bundle replaced the name.
    saveArchive(first, dir_.path() / "first.zip");
    saveArchive(second, dir_.path() / "second.zip");
    for (const char* name : {"first.zip", "second.zip"}) {
        EXPECT_NE(run("unzip -t " + (dir_.path() / name).string()).find("No errors detected"), std::string::npos);
    }
    // first.zip and second.zip lie in the same folder but lack the archive prefix, so they are not
    // counted. A name ending in .part would be an unfinished archive left behind.
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with("OrvaLINK_logs_")) ++archives;
        EXPECT_FALSE(file.ends_with(".part")) << file;
    }
    EXPECT_EQ(archives, 1);
}

TEST_F(Bundle, DatabaseCopiedWhileItIsWritten) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        SQLite::Database db((dir_.path() / "database.db").string(), SQLite::OPEN_READWRITE);
        // The writer waits up to five seconds for a lock held by the copying side. Without this a
        // busy database would throw inside the thread, and an uncaught exception there ends the
        // whole test program.
        db.setBusyTimeout(5000);
        for (int i = 0; !stop; ++i) db.exec("INSERT INTO files VALUES ('f" + std::to_string(i) + "')");
    });
    DiagnosticBundle bundle(environment_);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bundle.build().status, 200);
    stop = true;
    writer.join();
    SQLite::Database copy((dir_.path() / "logs" / "database.db").string(), SQLite::OPEN_READONLY);
    // A copy torn by a write in progress would report damaged pages here instead of "ok". The row
    // added in SetUp guarantees the count of at least one.
    EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_GE(copy.execAndGet("SELECT count(*) FROM files").getInt(), 1);
}

TEST_F(Bundle, ADatabaseThatIsALinkIsNotCopied) {
    sim::LogCapture log;
    test::TempDir outside("orva-bundle-outside");
    {
        SQLite::Database other((outside / "other.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE secrets (value TEXT)");
    }
    fs::remove(dir_.path() / "database.db");
    fs::create_symlink(outside / "other.db", dir_.path() / "database.db");
    DiagnosticBundle bundle(environment_);
    ASSERT_EQ(bundle.build().status, 200);
    // The link is refused with a log line, yet the build still answers 200: a missing database
    // does not spoil the rest of the bundle.
    EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "database.db"));
    EXPECT_TRUE(log.contains("Error copying database file"));
}

// A logs folder replaced by a link while the service runs is neither written into nor packed.
TEST_F(Bundle, ALogsFolderThatIsALinkIsNotUsed) {
    sim::LogCapture log;
    test::TempDir outside("orva-bundle-outside");
    write(outside / "private.txt", "not for the bundle");
    fs::rename(dir_.path() / "logs", dir_.path() / "logs.moved");
    fs::create_directory_symlink(outside.path(), dir_.path() / "logs");
    DiagnosticBundle bundle(environment_);
    // Unlike a linked database, a linked logs folder fails the whole build.
    EXPECT_EQ(bundle.build().status, 500);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside.path())) names.push_back(entry.path().filename().string());
    // The exact listing shows that no setup file, report or database copy was written through the
    // link.
    EXPECT_EQ(names, std::vector<std::string>{"private.txt"});
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
    EXPECT_TRUE(log.contains("The logs folder " + (dir_.path() / "logs").string() + " is a link")) << log.text();
}

}  // namespace
}  // namespace orva
