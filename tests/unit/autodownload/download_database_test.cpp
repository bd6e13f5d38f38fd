// The download database on real SQLite files: its schema, records from rows, and its writers.
#include <gtest/gtest.h>

#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/download_database.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

// Checks the download database against a real SQLite file in a temporary directory. The fixture
// creates the schema on construction, and its insert and read helpers each open a connection of
// their own, so state passes between steps through the file and not through a shared handle. Tests
// write rows as raw SQL and read them back as File records, which exercises the conversion from
// stored text apart from the production writers. Later cases cover the table constraints, two
// threads inserting at once, and the text form of times.
struct Db {
    test::TempDir dir{"afd-db"};
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = (dir / "database.db").string();
    Db() { init_database(path); }

    // Only path, status and download time vary. A null downloaded leaves the third parameter
    // unbound, which SQLite stores as NULL; an empty string is stored as empty text.
    void insert(const std::string& afdPath, const char* status, const char* downloaded = nullptr) {
        auto db = openDownloadDatabase(path);
        SQLite::Statement s(
            *db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
            "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES "
            "('/A.KXL', '2024-03-01 12:00:00', '34567', 'KX17', 10, ?, ?, ?, 7, 0)");
        s.bind(1, status);
        s.bind(2, afdPath);
        if (downloaded) s.bind(3, downloaded);
        s.exec();
    }
    // The row must exist: EXPECT_TRUE records a miss but does not stop the conversion that
    // follows.
    File read(const std::string& afdPath) {
        auto db = openDownloadDatabase(path);
        SQLite::Statement s(*db, std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE afdPath = ?");
        s.bind(1, afdPath);
        EXPECT_TRUE(s.executeStep());
        return File::fromRow(s);
    }
};

TEST(DownloadDatabase, TheSchemaIsTheStoredFormat) {
    Db d;
    auto db = openDownloadDatabase(d.path);
    // SQLite creates sqlite_sequence itself for AUTOINCREMENT tables, so it is left out of the
    // count.
    SQLite::Statement s(*db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
    std::vector<std::pair<std::string, std::string>> tables;
    while (s.executeStep()) tables.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].first, "file");
    // sqlite_master keeps the text of the CREATE statement, so even a change of spacing or column
    // order fails here.
    EXPECT_EQ(tables[0].second,
              "CREATE TABLE file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, date_created TEXT "
              "NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, afdPath TEXT UNIQUE NOT NULL, "
              "onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice INTEGER "
              "NOT NULL, fileDiskOnDevice INTEGER NOT NULL)");
    EXPECT_EQ(tables[1].second,
              "CREATE TABLE syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
              "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)");
    EXPECT_EQ(tables[2].second,
              "CREATE TABLE userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL, path "
              "TEXT NOT NULL)");
    SQLite::Statement mode(*db, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.executeStep());
    EXPECT_EQ(mode.getColumn(0).getString(), "wal");
}

TEST(DownloadDatabase, InitTwiceKeepsTheRows) {
    Db d;
    d.insert("/s/a", "downloaded");
    init_database(d.path);
    EXPECT_EQ(d.read("/s/a").status, FileStatus::Downloaded);
}

TEST(DownloadDatabase, RecordsFromRows) {
    struct Case {
        const char* status;
        const char* downloaded;
        FileStatus member;
        std::optional<std::string> time;
    };
    // NULL and empty download times both become nullopt, and the unknown status "strange" becomes
    // Failed.
    const Case cases[] = {
        {"downloaded", "2024-03-01 12:00:05.000000", FileStatus::Downloaded, "2024-03-01 12:00:05.000000"},
        {"deleted", nullptr, FileStatus::Deleted, std::nullopt},
        {"disconnected", "", FileStatus::Disconnected, std::nullopt},
        {"current", nullptr, FileStatus::Current, std::nullopt},
        {"skipped", nullptr, FileStatus::Skipped, std::nullopt},
        {"strange", nullptr, FileStatus::Failed, std::nullopt},
    };
    Db d;
    int n = 0;
    for (const auto& c : cases) {
        // afdPath is UNIQUE, so each case needs its own path.
        const std::string afd = "/s/" + std::to_string(n++);
        d.insert(afd, c.status, c.downloaded);
        const File f = d.read(afd);
        EXPECT_EQ(f.status, c.member) << c.status;
        EXPECT_EQ(f.dateDownloaded, c.time) << c.status;
        EXPECT_EQ(f.onDevicePath, "/A.KXL");
        EXPECT_EQ(f.onDeviceSize, 10);
        EXPECT_EQ(f.fileAddressOnDevice, 7);
        // "strange" is skipped because Failed cannot give back the unknown text.
        if (c.member != FileStatus::Failed) {
            EXPECT_STREQ(statusText(f.status), c.status);
        }
    }
    // The insert accepts a time without its fraction; reading the row is what throws.
    d.insert("/s/bad", "downloaded", "2024-03-01 12:00:05");
    EXPECT_THROW(d.read("/s/bad"), std::invalid_argument);
    const File empty;
    EXPECT_EQ(empty.status, FileStatus::Failed);
    EXPECT_FALSE(empty.id);
    EXPECT_EQ(empty.onDeviceSize, 0);
}

TEST(DownloadDatabase, IdsAreNotReusedAndStorePathsAreUnique) {
    Db d;
    d.insert("/s/a", "downloaded");
    d.insert("/s/b", "downloaded");
    // With ids 1 and 2 given out and 2 deleted, a plain INTEGER PRIMARY KEY would hand out 2
    // again; AUTOINCREMENT goes on to 3.
    const auto last = *d.read("/s/b").id;
    {
        auto db = openDownloadDatabase(d.path);
        db->exec("DELETE FROM file WHERE afdPath = '/s/b'");
    }
    d.insert("/s/c", "downloaded");
    EXPECT_GT(*d.read("/s/c").id, last);
    EXPECT_THROW(d.insert("/s/a", "failed"), SQLite::Exception);
    // The refused duplicate must not have replaced the first row's status.
    EXPECT_EQ(d.read("/s/a").status, FileStatus::Downloaded);
}

TEST(DownloadDatabase, TwoWritersAtOnceBothLand) {
    Db d;
    // Separate prefixes keep the paths unique, giving 2 x 100 rows. An exception leaving insert on
    // a thread, such as a lock error, would end the whole test process.
    auto write = [&](const std::string& prefix) {
        for (int i = 0; i < 100; ++i) d.insert(prefix + std::to_string(i), "downloading");
    };
    std::thread a(write, "/a/");
    std::thread b(write, "/b/");
    a.join();
    b.join();
    auto db = openDownloadDatabase(d.path);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM file").getInt(), 200);
}

TEST(DownloadDatabase, TimeTextsCarrySixFractionDigits) {
    // A whole second, so the fraction is all zeros; it starts at index 19, after the 19 characters
    // of date and time.
    const auto when = std::chrono::system_clock::from_time_t(1700000000);
    EXPECT_TRUE(isDownloadTimeText(localTimeText(when, true)));
    EXPECT_EQ(localTimeText(when, true).substr(19), ".000000");
    EXPECT_EQ(localTimeText(when, false).size(), 19u);
}

}  // namespace
}  // namespace orva
