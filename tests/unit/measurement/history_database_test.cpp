/*
 * Runs HistoryDatabase on real SQLite files in a temporary directory and checks the outcome
 * through its own calls and through second connections to the same file. Appended rows wait as
 * pending until a batch is full, the interval has passed, or flush or deleteOlderThan commits
 * them; rows with a ticket are then reported with their row ids, which readValues takes. Other
 * tests hold the write lock, damage the file before it is opened or kill a writing process, and
 * check which rows remain.
 */
#include "measurement/history_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

using test::countOf;
using test::readAll;

class HistoryDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = dir_ / "buffer.db"; }

    // What another reader of the file sees: only committed rows.
    long long committedRows() const {
        SQLite::Database reader(file_.string(), SQLite::OPEN_READONLY);
        return reader.execAndGet("SELECT COUNT(*) FROM buffer").getInt64();
    }

    std::vector<HistoryRow> loadAll(HistoryDatabase& db) const {
        std::vector<HistoryRow> rows;
        EXPECT_TRUE(db.load([&](HistoryRow&& row) { rows.push_back(std::move(row)); }));
        return rows;
    }

    // The log may already hold such lines, so callers compare the count before and after.
    static std::size_t errorLines(const std::string& what) {
        return countOf(readAll(logger().logsDir() / "error.log"), what);
    }

    test::TempDir dir_{"orva-history-db"};
    fs::path file_;
};

TEST_F(HistoryDatabaseTest, CreatesTheTableAndLoadsRowsInTimeOrder) {
    {
        // Nothing is flushed by hand; leaving this block closes the database, after which all five
        // rows have to be in the file.
        HistoryDatabase db(file_);
        EXPECT_TRUE(loadAll(db).empty());
        EXPECT_TRUE(db.persistent());
        // Out of time order, and two rows of equal serial and time.
        db.append(HistoryRow{"100", 20.5, "b"});
        db.append(std::vector<HistoryRow>{{"200", 10.25, "a"}, {"100", 30.0, "c"}, {"100", 30.0, "d"}});
        db.append(HistoryRow{"300", 5.0, HistoryDatabase::emptyValue()});
    }
    SQLite::Database raw(file_.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
    SQLite::Statement columns(raw, "SELECT name, type FROM pragma_table_info('buffer') ORDER BY cid");
    std::vector<std::string> schema;
    while (columns.executeStep())
        schema.push_back(columns.getColumn(0).getString() + " " + columns.getColumn(1).getString());
    EXPECT_EQ(schema, (std::vector<std::string>{"serial TEXT", "timestamp REAL", "value BLOB"}));
    EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM buffer WHERE value IS NULL").getInt(), 0);

    HistoryDatabase reopened(file_);
    const auto rows = loadAll(reopened);
    ASSERT_EQ(rows.size(), 5u);
    // Sorted by time whatever the append order; the two rows at 30.0 keep the order they were
    // added in. The row written with emptyValue() reads back as the text null.
    const std::vector<std::pair<double, std::string>> expected{
        {5.0, "null"}, {10.25, "a"}, {20.5, "b"}, {30.0, "c"}, {30.0, "d"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_DOUBLE_EQ(rows[i].timestamp, expected[i].first);
        EXPECT_EQ(rows[i].value, expected[i].second);
    }
    EXPECT_EQ(rows[0].serial, "300");
}

TEST_F(HistoryDatabaseTest, CommitsInBatchesOfRowsOrTime) {
    HistoryDatabase::Options options;
    options.commitRows = 100;
    // An hour keeps the time limit out of play: 99 rows stay pending even through flushIfDue, and
    // the 100th commits the batch inside append.
    options.commitInterval = std::chrono::hours(1);
    HistoryDatabase db(file_, options);
    for (int i = 0; i < 99; ++i) db.append(HistoryRow{"1", double(i), "x"});
    db.flushIfDue();
    EXPECT_EQ(committedRows(), 0);
    EXPECT_EQ(db.pendingRows(), 99u);
    db.append(HistoryRow{"1", 99.0, "x"});
    EXPECT_EQ(committedRows(), 100);
    EXPECT_EQ(db.pendingRows(), 0u);

    HistoryDatabase::Options quick = options;
    // With no interval a single row is due at once, yet append leaves it pending; flushIfDue is
    // what applies the time limit. With nothing pending there is no due time.
    quick.commitInterval = std::chrono::milliseconds(0);
    HistoryDatabase timed(dir_ / "timed.db", quick);
    timed.append(HistoryRow{"1", 1.0, "x"});
    ASSERT_TRUE(timed.nextCommitDue().has_value());
    timed.flushIfDue();
    EXPECT_EQ(timed.pendingRows(), 0u);
    EXPECT_FALSE(timed.nextCommitDue().has_value());
}

TEST_F(HistoryDatabaseTest, DeletesOnlyRowsBelowTheLimit) {
    HistoryDatabase db(file_);
    // The limit is exclusive: with 100.0 the row at 99.5 goes and the one at exactly 100.0 stays.
    db.append(std::vector<HistoryRow>{{"1", 99.5, "old"}, {"1", 100.0, "edge"}, {"2", 150.0, "new"}});
    db.deleteOlderThan(100.0);  // also commits what waits
    const auto rows = loadAll(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value, "edge");
    EXPECT_EQ(rows[1].value, "new");
}

TEST_F(HistoryDatabaseTest, AFailedCommitIsLoggedOnceAndLaterCommitsWork) {
    HistoryDatabase::Options options;
    options.busyTimeout = std::chrono::milliseconds(10);
    HistoryDatabase db(file_, options);
    const auto before = errorLines("Error saving to database: ");
    {
        SQLite::Database other(file_.string(), SQLite::OPEN_READWRITE);
        // Takes the lock that a commit needs and is never committed, so the block's end rolls it
        // back and frees the file.
        SQLite::Transaction holdsTheWriteLock(other, SQLite::TransactionBehavior::EXCLUSIVE);
        db.append(std::vector<HistoryRow>{{"1", 1.0, "a"}, {"1", 2.0, "b"}});
        EXPECT_FALSE(db.flush());
    }
    EXPECT_EQ(errorLines("Error saving to database: "), before + 1);
    db.append(HistoryRow{"1", 3.0, "c"});
    EXPECT_TRUE(db.flush());
    const auto rows = loadAll(db);
    // Rows a and b were given up with the failed commit, not kept for the next one; only c is
    // there.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, "c");
}

TEST_F(HistoryDatabaseTest, WritersWaitingForTheirRowAreToldItOnceItIsCommitted) {
    HistoryDatabase::Options options;
    options.commitRows = 3;
    options.busyTimeout = std::chrono::milliseconds(10);
    HistoryDatabase db(file_, options);
    std::vector<CommittedRow> told;
    db.onCommit([&](std::vector<CommittedRow>&& rows) {
        // Told outside the file's lock: the file can be used from here.
        EXPECT_EQ(db.pendingRows(), 0u);
        for (auto& row : rows) told.push_back(std::move(row));
    });
    db.append(HistoryRow{"1", 1.0, "a", 11});
    db.append(HistoryRow{"2", 2.0, "b"});  // nobody waits for this one
    EXPECT_TRUE(told.empty());
    db.append(HistoryRow{"1", 3.0, "c", 12});  // the batch is full
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].serial, "1");
    EXPECT_EQ(told[0].ticket, 11u);
    EXPECT_EQ(told[1].ticket, 12u);
    const auto values = db.readValues({told[0].rowid, told[1].rowid});
    EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"a", "c"}));

    {
        SQLite::Database other(file_.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction holdsTheWriteLock(other, SQLite::TransactionBehavior::EXCLUSIVE);
        db.append(HistoryRow{"1", 4.0, "d", 13});
        EXPECT_FALSE(db.flush());
    }
    EXPECT_EQ(told.size(), 2u) << "a failed commit tells nobody";
    db.append(HistoryRow{"3", 5.0, "e", 14});
    // The commit stores the row at 5.0 and reports ticket 14, then the row at 1.0 is removed.
    // Ticket 13 is never reported, as its row went with the failed commit. readValues keeps one
    // slot per id asked for, so the removed row shows as nullopt.
    db.deleteOlderThan(2.0);  // commits first
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2].ticket, 14u);
    EXPECT_EQ(db.readValues({told[0].rowid, told[2].rowid}),
              (std::vector<std::optional<std::string>>{std::nullopt, "e"}));
}

struct Damage {
    const char* name;
    void (*apply)(const fs::path& file);
};

void writeGarbage(const fs::path& file) { std::ofstream(file, std::ios::binary) << std::string(5000, '\x5a'); }

// A sound SQLite file with a table of the expected name but other columns, so only a look at the
// schema tells it apart.
void foreignTable(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE buffer (id INTEGER, payload TEXT)");
}

// 500 values of 400 bytes fill at least 48 pages of 4096. The junk covers bytes 12288 to 45055,
// inside the data, while the header and first pages stay whole. The inner block closes the
// connection before the raw write, so SQLite can't write over the damage.
void damagedPages(const fs::path& file) {
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE buffer (serial TEXT, timestamp REAL, value BLOB)");
        SQLite::Transaction t(db);
        SQLite::Statement insert(db, "INSERT INTO buffer (serial, timestamp, value) VALUES ('1', ?, ?)");
        const std::string value(400, 'v');
        for (int i = 0; i < 500; ++i) {
            insert.bind(1, double(i));
            insert.bind(2, value);
            insert.exec();
            insert.reset();
        }
        t.commit();
    }
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 4096);
    const std::string junk(8 * 4096, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST_F(HistoryDatabaseTest, AnUnreadableFileIsMovedAsideAndAnEmptyOneTakesItsPlace) {
    const Damage cases[] = {
        {"garbage", writeGarbage}, {"foreign table", foreignTable}, {"damaged pages", damagedPages}};
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        damage.apply(file_);
        const auto original = readAll(file_);

        HistoryDatabase db(file_);
        std::vector<HistoryRow> rows;
        // Damage may show at opening or only while reading, so the result isn't checked here and
        // movedAside is looked at after both.
        db.load([&](HistoryRow&& row) { rows.push_back(std::move(row)); });
        ASSERT_TRUE(db.movedAside().has_value());
        // Kept for inspection; its size stays (opening may have switched its journal mode).
        EXPECT_EQ(fs::file_size(*db.movedAside()), original.size());
        EXPECT_TRUE(db.persistent());

        // The fresh file works and is empty.
        std::vector<HistoryRow> fresh;
        EXPECT_TRUE(db.load([&](HistoryRow&& row) { fresh.push_back(std::move(row)); }));
        EXPECT_TRUE(fresh.empty());
        db.append(HistoryRow{"7", 1.0, "ok"});
        EXPECT_TRUE(db.flush());
        EXPECT_EQ(committedRows(), 1);
    }
}

TEST_F(HistoryDatabaseTest, ThePageCacheIsSmallOnceTheStartUpScanIsDone) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a file found damaged by the scan" : "a good file");
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        if (damaged) damagedPages(file_);
        HistoryDatabase::Options options;
        // SQLite takes a negative cache size as KiB, so 300 reads back as -300. In the damaged
        // case the setting must also hold for the file that replaced the bad one.
        options.cacheKiBAfterLoad = 300;
        HistoryDatabase db(file_, options);
        EXPECT_EQ(db.loadIndex([](HistoryIndexRow&&) {}), !damaged);
        EXPECT_EQ(db.movedAside().has_value(), damaged);
        EXPECT_EQ(db.cacheSize(), -300) << "in KiB";
    }
}

TEST_F(HistoryDatabaseTest, AProcessKilledWhileWritingLeavesEveryCommittedRow) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The child must never return into the test runner: its loop ends only by the kill or by
    // _exit, which skips the clean-up inherited from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        HistoryDatabase::Options options;
        options.commitRows = 25;
        HistoryDatabase db(file_, options);
        for (long long i = 0;; ++i) {
            db.append(HistoryRow{std::to_string(i % 5), double(i), "row " + std::to_string(i)});
            if ((i + 1) % 25 == 0) {  // that append committed the batch
                const long long committed = i + 1;
                if (::write(report[1], &committed, sizeof committed) != sizeof committed) ::_exit(1);
            }
        }
    }
    ::close(report[1]);
    // With the parent's copy of the write end closed, a child that dies early gives a read of 0
    // bytes and a failed ASSERT instead of a hang.
    long long committed = 0;
    // Reports come in steps of 25, so the loop ends with committed at 2000, after 80 of them.
    while (committed < 2000) {
        long long n = 0;
        ASSERT_EQ(::read(report[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        committed = n;
    }
    ::kill(child, SIGKILL);  // most likely in the middle of the next batch
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    HistoryDatabase db(file_);
    EXPECT_FALSE(db.movedAside().has_value());
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(db.load([&](HistoryRow&& row) { rows.push_back(std::move(row)); }));
    // At least, not equal: the child may have committed further batches whose reports were not
    // read.
    ASSERT_GE(static_cast<long long>(rows.size()), committed);
    // The rows must be an unbroken run from 0, with nothing missing or mixed up: index 7 has time
    // 7.0, value "row 7" and serial 7 % 5 = 2.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_DOUBLE_EQ(rows[i].timestamp, double(i));
        ASSERT_EQ(rows[i].value, "row " + std::to_string(i));
        ASSERT_EQ(rows[i].serial, std::to_string(i % 5));
    }
    SQLite::Database check(file_.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace orva
