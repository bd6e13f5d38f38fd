#pragma once
// The download database ("database.db"): which meter files the store holds or is copying, one
// sync record per meter, and the files clients asked to have stored. The layout, the status texts
// and the date texts are read by the store requests and the diagnostic bundle, so they are fixed.
//
// Every operation opens its own connection (busy wait 5000 ms, WAL journal, never through a link),
// binds every value as a parameter and closes the connection before it returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The service's connections to its download database, at most a few open at once. SQLite keeps
// the descriptor of a connection closed while another connection holds a lock of the file (every
// open connection of a WAL database does) until none does, so a burst of operations would leave
// as many descriptors open as it had connections at once.
class DownloadDatabase {
public:
    static constexpr std::size_t kConnectionsAtOnce = 4;

    // One operation's connection; the next waiting operation opens its own once it is closed.
    class Connection {
    public:
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&&) = delete;
        ~Connection();
        SQLite::Database& operator*() const { return *db_; }
        SQLite::Database* operator->() const { return db_.get(); }

    private:
        friend class DownloadDatabase;
        Connection(const DownloadDatabase& owner, std::unique_ptr<SQLite::Database> db);
        const DownloadDatabase* owner_;
        std::unique_ptr<SQLite::Database> db_;
    };

    explicit DownloadDatabase(std::string db_path) : path_(std::move(db_path)) {}
    DownloadDatabase(const DownloadDatabase&) = delete;
    DownloadDatabase& operator=(const DownloadDatabase&) = delete;

    const std::string& path() const { return path_; }
    // Waits while kConnectionsAtOnce are open. No caller opens one while it holds another: the
    // service's threads together could then wait for themselves.
    Connection connect() const;

private:
    void release() const;

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable freed_;
    mutable std::size_t open_ = 0;
};

// A transaction that writes: it takes the write lock when it begins, so that it waits for the
// other writers instead of failing when it has read before its first write. A writer still
// kept out after the connection's busy wait waits on, up to kWritePatience in all: on a slow
// card one commit can hold the lock that long, and bookkeeping given up would lose a request
// or fail a whole copy. Rolled back unless committed.
class WriteTransaction {
public:
    static constexpr std::chrono::seconds kWritePatience{60};

    explicit WriteTransaction(SQLite::Database& db);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();
    void commit();

private:
    // Runs BEGIN IMMEDIATE or COMMIT, again while the database is busy, within the patience.
    void patiently(const char* statement);

    SQLite::Database& db_;
    std::chrono::steady_clock::time_point start_;
    bool warned_ = false;
    bool done_ = false;
};

// Local time as the database writes it: "%Y-%m-%d %H:%M:%S", with ".%f" (six digits) when `fraction`.
std::string localTimeText(std::chrono::system_clock::time_point when, bool fraction);
// Whether a text has the form of dateDownloaded.
bool isDownloadTimeText(std::string_view text);

}  // namespace orva
