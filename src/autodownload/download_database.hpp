#pragma once
// The download database ("database.db"): which meter files the store holds or is copying, one
// sync record per meter, and the files clients asked to have stored. The layout, the status texts
// and the date texts are read by the store requests and the diagnostic bundle, so they are fixed.
//
// Every operation opens its own connection (busy wait 5000 ms, WAL journal, never through a link),
// binds every value as a parameter and closes the connection before it returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>

#include "files/device_file.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace orva {

enum class FileStatus { Downloaded, Deleted, Downloading, Current, Skipped, Failed, Disconnected };

const char* statusText(FileStatus status);
// A text no writer stores reads as Failed.
FileStatus statusFromText(std::string_view text);

inline constexpr const char* FILE_COLUMNS =
    "id, onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, dateDownloaded, "
    "fileAddressOnDevice, fileDiskOnDevice";

// One row of the table `file`.
struct File {
    std::optional<std::int64_t> id;
    std::string onDevicePath;
    std::string date_created;
    std::string device_serial;
    std::string deviceType;
    std::string afdPath;
    std::int64_t onDeviceSize = 0;
    FileStatus status = FileStatus::Failed;
    // "%Y-%m-%d %H:%M:%S.%f", checked when read; none while no transfer has completed.
    std::optional<std::string> dateDownloaded;
    std::int64_t fileAddressOnDevice = 0;
    std::int64_t fileDiskOnDevice = 0;

    // The current row of a statement that selected FILE_COLUMNS. Throws std::invalid_argument
    // for a dateDownloaded that is not in its form.
    static File fromRow(SQLite::Statement& row);
    FileRowKey rowKey() const { return {onDevicePath, onDeviceSize, date_created}; }
    // The download time to the whole second; none without one.
    std::optional<std::string> dateDownloadedSeconds() const;
    // What the progress messages are made of.
    nlohmann::ordered_json progressJson() const;
};

struct SyncDate {
    std::optional<std::int64_t> id;
    std::string device_serial;
    std::optional<std::string> lastSyncDate;
    std::optional<std::string> lastAutoFileDownloadedDate;
};

struct UserRequestedFile {
    std::optional<std::int64_t> id;
    std::string device_serial;
    std::string path;
};

// "SELECT " + FILE_COLUMNS + " FROM file " + `condition`.
std::string selectFileRows(std::string_view condition);
// Every row the statement gives, as records.
std::vector<File> readFiles(SQLite::Statement& query);
// A row's `date_created` read back into the one form the writers store; none when it has no
// such form.
std::optional<std::string> normalCreationText(const std::string& text);

// Creates the three tables when missing; changes nothing in an existing database.
void init_database(const std::string& db_path);
// A connection of one operation.
std::unique_ptr<SQLite::Database> openDownloadDatabase(const std::string& db_path);

// A transaction that writes: it takes the write lock when it begins, so that it waits for the
// other writers (busy wait) instead of failing when it has read before its first write.
class WriteTransaction : public SQLite::Transaction {
public:
    explicit WriteTransaction(SQLite::Database& db) : SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE) {}
};

// Local time as the database writes it: "%Y-%m-%d %H:%M:%S", with ".%f" (six digits) when `fraction`.
std::string localTimeText(std::chrono::system_clock::time_point when, bool fraction);
// Whether a text has the form of dateDownloaded.
bool isDownloadTimeText(std::string_view text);

}  // namespace orva
