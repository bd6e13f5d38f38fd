/*
 * Turns rows of the download database into records and back into their fixed texts, and governs
 * how connections and writes are made. An operation takes its connection from
 * DownloadDatabase::connect(), which counts the open ones under a mutex and makes callers wait at
 * the limit. Writes then run inside a WriteTransaction on that connection, which must end before
 * the connection closes because it only refers to it. init_database opens its connection directly,
 * outside that count, and has to run before a query expects the tables.
 */
#include "autodownload/download_database.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/logger.hpp"
#include "files/file_date.hpp"

namespace orva {

namespace {

// Read in both directions, so each status needs one entry with a text of its own. Rows already
// stored hold these texts: one that is renamed here reads back as Failed.
constexpr std::array<std::pair<FileStatus, const char*>, 7> kStatusTexts{{
    {FileStatus::Downloaded, "downloaded"},
    {FileStatus::Deleted, "deleted"},
    {FileStatus::Downloading, "downloading"},
    {FileStatus::Current, "current"},
    {FileStatus::Skipped, "skipped"},
    {FileStatus::Failed, "failed"},
    {FileStatus::Disconnected, "disconnected"},
}};

// UNIQUE on afdPath keeps two rows from claiming the same copy. IF NOT EXISTS leaves an existing
// table alone, so a column changed here does not reach older databases.
constexpr const char* kCreateFile =
    "CREATE TABLE IF NOT EXISTS file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, "
    "date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, afdPath TEXT UNIQUE NOT NULL, "
    "onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice INTEGER NOT NULL, "
    "fileDiskOnDevice INTEGER NOT NULL)";
// Every transfer looks its file's row up by meter and path at each chunk.
constexpr const char* kCreateFileIndex =
    "CREATE INDEX IF NOT EXISTS file_device_path ON file (device_serial, onDevicePath)";
constexpr const char* kCreateSyncDate =
    "CREATE TABLE IF NOT EXISTS syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)";
constexpr const char* kCreateRequested =
    "CREATE TABLE IF NOT EXISTS userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL, "
    "path TEXT NOT NULL)";

// NULL and an empty text come back alike; a caller that must tell them apart has to ask the column
// itself.
std::string textColumn(SQLite::Statement& row, int i) {
    const auto column = row.getColumn(i);
    return column.isNull() ? std::string() : column.getString();
}

}  // namespace

const char* statusText(FileStatus status) {
    for (const auto& [member, text] : kStatusTexts) {
        if (member == status) return text;
    }
    return "failed";
}

FileStatus statusFromText(std::string_view text) {
    for (const auto& [member, name] : kStatusTexts) {
        if (text == name) return member;
    }
    return FileStatus::Failed;
}

// Checks the form only: "2024-99-99 10:20:30.123456" passes, while "2024-05-01 10:20:30" fails on
// its length, 19 instead of 26.
bool isDownloadTimeText(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS.ffffff"
    constexpr std::string_view shape = "0000-00-00 00:00:00.000000";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A '0' in the shape stands for any digit; every other character must match exactly.
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// Columns are read by position, so the order of FILE_COLUMNS and these indexes must change
// together.
File File::fromRow(SQLite::Statement& row) {
    File file;
    if (!row.getColumn(0).isNull()) file.id = row.getColumn(0).getInt64();
    file.onDevicePath = textColumn(row, 1);
    file.date_created = textColumn(row, 2);
    file.device_serial = textColumn(row, 3);
    file.deviceType = textColumn(row, 4);
    file.afdPath = textColumn(row, 5);
    file.onDeviceSize = row.getColumn(6).getInt64();
    file.status = statusFromText(textColumn(row, 7));
    const std::string downloaded = textColumn(row, 8);
    if (!downloaded.empty()) {
        if (!isDownloadTimeText(downloaded)) {
            throw std::invalid_argument("time data '" + downloaded + "' does not match format '%Y-%m-%d %H:%M:%S.%f'");
        }
        file.dateDownloaded = downloaded;
    }
    file.fileAddressOnDevice = row.getColumn(9).getInt64();
    file.fileDiskOnDevice = row.getColumn(10).getInt64();
    return file;
}

std::optional<std::string> File::dateDownloadedSeconds() const {
    if (!dateDownloaded) return std::nullopt;
    // The first 19 characters end after the seconds: "2024-05-01 10:20:30.987654" gives
    // "2024-05-01 10:20:30", cut and not rounded.
    return dateDownloaded->substr(0, 19);
}

nlohmann::ordered_json File::progressJson() const {
    nlohmann::ordered_json out;
    out["device_serial"] = device_serial;
    out["onDevicePath"] = onDevicePath;
    out["onDeviceSize"] = onDeviceSize;
    out["date_created"] = date_created;
    out["afdPath"] = afdPath;
    out["status"] = statusText(status);
    // Without a download time the key stays, with a JSON null.
    out["dateDownloaded"] = dateDownloaded ? nlohmann::ordered_json(*dateDownloaded) : nlohmann::ordered_json();
    return out;
}

// The condition becomes part of the SQL as it stands, so values belong in it as placeholders that
// the caller binds.
std::string selectFileRows(std::string_view condition) {
    return std::string("SELECT ") + FILE_COLUMNS + " FROM file " + std::string(condition);
}

// One row with a malformed dateDownloaded throws out of the loop, and the rows read before it are
// lost to the caller.
std::vector<File> readFiles(SQLite::Statement& query) {
    std::vector<File> files;
    while (query.executeStep()) files.push_back(File::fromRow(query));
    return files;
}

std::optional<std::string> normalCreationText(const std::string& text) {
    try {
        return parseFileDateTime(text).text();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::unique_ptr<SQLite::Database> openDownloadDatabase(const std::string& db_path) {
    // A link planted in the data folder must not have another file written as the database.
    auto db = std::make_unique<SQLite::Database>(
        db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW, 5000);
    db->exec("PRAGMA journal_mode=WAL");
    return db;
}

DownloadDatabase::Connection::Connection(const DownloadDatabase& owner, std::unique_ptr<SQLite::Database> db)
    : owner_(&owner), db_(std::move(db)) {}

// Clearing the other's owner keeps its destructor from giving the same place back twice.
DownloadDatabase::Connection::Connection(Connection&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), db_(std::move(other.db_)) {}

DownloadDatabase::Connection::~Connection() {
    // Closed before its place is given to the next one.
    db_.reset();
    if (owner_) owner_->release();
}

DownloadDatabase::Connection DownloadDatabase::connect() const {
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return open_ < kConnectionsAtOnce; });
        // The place is taken under the lock but the database is opened after it, so a slow open
        // does not block release(). With three open, two callers at once cannot both pass: the
        // first makes it four, the second waits.
        ++open_;
    }
    try {
        return Connection(*this, openDownloadDatabase(path_));
    } catch (...) {
        // No Connection exists yet whose destructor would give the place back; without this,
        // failed opens would use up the limit and block later callers for good.
        release();
        throw;
    }
}

void DownloadDatabase::release() const {
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    // One place was freed and all waiters wait for the same condition, so waking one is enough.
    freed_.notify_one();
}

WriteTransaction::WriteTransaction(SQLite::Database& db) : db_(db), start_(std::chrono::steady_clock::now()) {
    // When this throws, the destructor does not run, and there is no transaction to roll back.
    patiently("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction() {
    if (done_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // Closing the connection rolls back what is left.
    }
}

void WriteTransaction::commit() {
    patiently("COMMIT");
    // Set only after COMMIT succeeded; a commit that throws leaves it false, and the destructor
    // rolls back.
    done_ = true;
}

void WriteTransaction::patiently(const char* statement) {
    for (;;) {
        try {
            db_.exec(statement);
            return;
        } catch (const SQLite::Exception& e) {
            // The low byte is the primary code, so extended busy codes count too:
            // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. The patience runs
            // from construction, over BEGIN, the work and COMMIT together, but is checked only
            // after a failed attempt, so COMMIT gets at least one try.
            if ((e.getErrorCode() & 0xff) != SQLITE_BUSY ||
                std::chrono::steady_clock::now() - start_ >= kWritePatience) {
                throw;
            }
            if (!warned_) {
                warned_ = true;
                logger().warning("A write to the download database waits for another writer beyond the busy wait");
            }
            // Some busy answers come at once, without the busy wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void init_database(const std::string& db_path) {
    auto db = openDownloadDatabase(db_path);
    // One transaction for all the statements: a failure midway leaves none of the new tables
    // behind.
    WriteTransaction transaction(*db);
    db->exec(kCreateFile);
    db->exec(kCreateFileIndex);
    db->exec(kCreateSyncDate);
    db->exec(kCreateRequested);
    transaction.commit();
}

// With `fraction` the result has the form isDownloadTimeText accepts; without it, it is too short
// for that.
std::string localTimeText(std::chrono::system_clock::time_point when, bool fraction) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::array<char, 40> out{};
    std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S", &local);
    std::string text(out.data());
    if (fraction) {
        // Microseconds within the second: 1.5 s after the epoch gives 1500000 % 1000000 = 500000,
        // written ".500000".
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
        if (micros < 0) micros += 1000000;
        // Exactly the dot, six digits and the terminating zero.
        std::array<char, 8> part{};
        std::snprintf(part.data(), part.size(), ".%06lld", static_cast<long long>(micros));
        text += part.data();
    }
    return text;
}

}  // namespace orva
