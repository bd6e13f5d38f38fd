// Lookups and deletions of stored copies, and the listing of the store. A row's copy is served,
// removed and sized only where the store's naming rule puts the row's own file, in the store
// folder in use or in one set before.

#include <algorithm>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/store_files.hpp"
#include "autodownload/store_paths.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"

namespace orva {

namespace fs = std::filesystem;

// Answers from the row alone and does not look at the disk. An unavailable store gives false
// without a query.
bool autoDownloader::isFileDownloaded(const std::string& deviceSerial, const std::string& path) {
    bool found = false;
    if (available_) {
        auto db = database_.connect();
        SQLite::Statement find(*db, selectFileRows("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
        find.bind(1, statusText(FileStatus::Downloaded));
        find.bind(2, deviceSerial);
        find.bind(3, path);
        found = find.executeStep();
    }
    logger().info(LogType::afd, "Checking if file is downloaded: " + dwnlPath_.string() + ", " + deviceSerial + ", " +
                                    logText(path) + ", " + (found ? "True" : "False"));
    return found;
}

// Opens the copy for reading and reports its present length on disk, not the size in the row. The
// first check also covers an unavailable store, since it then returns false.
StoredFile autoDownloader::openDownloadedFile(const std::string& deviceSerial, const std::string& path) {
    if (!isFileDownloaded(deviceSerial, path)) throw std::runtime_error("gettingNonExistingFile");
    auto db = database_.connect();
    SQLite::Statement find(*db, selectFileRows("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
    find.bind(1, statusText(FileStatus::Downloaded));
    find.bind(2, deviceSerial);
    find.bind(3, path);
    // The row is looked up again because the check returned no more than a yes or no, and the row
    // may have gone in between.
    if (!find.executeStep()) throw std::runtime_error("gettingNonExistingFile");
    const File file = File::fromRow(find);
    if (!isOwnCopy(file)) throw std::runtime_error("the stored copy is not named as the file's copy");
    StoredFile stored;
    // This overload throws when the copy is missing, so a row without its file ends here.
    stored.size = static_cast<std::uint64_t>(fs::file_size(file.afdPath));
    auto stream = std::make_unique<std::ifstream>(file.afdPath, std::ios::binary);
    if (!*stream) throw std::runtime_error("the stored copy cannot be opened: " + file.afdPath);
    stored.content = std::move(stream);
    return stored;
}

// Forgets a file that has left the meter. A row with status Deleted has then served its purpose as
// a marker and goes; a Downloaded row does not match the query, so its copy stays in the store.
void autoDownloader::fileDeletedFromDevice(const std::string& deviceSerial, const std::string& path) {
    // Done before the availability check: the list is kept in memory and must be right even
    // without a store.
    devFiles_.remove(deviceSerial, path);
    if (!available_) return;
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    SQLite::Statement find(*db, selectFileRows("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
    find.bind(1, statusText(FileStatus::Deleted));
    find.bind(2, deviceSerial);
    find.bind(3, path);
    if (find.executeStep()) {
        const auto id = find.getColumn(0).getInt64();
        // The id is read before this, as the reset ends the row; it also finishes the SELECT
        // before the same connection deletes.
        find.reset();
        SQLite::Statement remove(*db, "DELETE FROM file WHERE id = ?");
        remove.bind(1, id);
        remove.exec();
    }
    transaction.commit();
}

// Removes a copy and either marks its row Deleted or drops the row, depending on whether the meter
// still has the file. The row change and the file removal share one transaction, so a removal that
// throws leaves the row as it was.
void autoDownloader::deleteFile(const File& file, const std::string& deviceSerial) {
    File dbFile = file;
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    // The caller's row may be out of date, so the stored one is preferred. If it has gone
    // meanwhile, the caller's values are used and the statement below changes no row.
    if (file.id) {
        SQLite::Statement find(*db, selectFileRows("WHERE id = ?"));
        find.bind(1, *file.id);
        if (find.executeStep()) dbFile = File::fromRow(find);
    }
    const auto list = devFiles_.get(deviceSerial);
    // A meter not listed yet counts as still holding the file, so the marker is kept; oldFileCheck
    // purges it later if the meter turns out not to have the file. An empty list is different: it
    // means the file is gone.
    bool onMeter = !list;
    if (list) {
        for (const auto& entry : *list) {
            try {
                // Either call may throw std::invalid_argument for values it cannot read; such an
                // entry counts as no match and the search goes on.
                if (entry.matchesRow(dbFile.rowKey())) {
                    onMeter = true;
                    break;
                }
            } catch (const std::invalid_argument&) {
            }
        }
    }
    if (dbFile.id) {
        SQLite::Statement change(*db,
                                 onMeter ? "UPDATE file SET status = ? WHERE id = ?" : "DELETE FROM file WHERE id = ?");
        if (onMeter) {
            change.bind(1, statusText(FileStatus::Deleted));
            change.bind(2, *dbFile.id);
        } else {
            change.bind(1, *dbFile.id);
        }
        change.exec();
    }
    // The copy is gone whether its row stays as a marker or goes: the progress message says so,
    // never the status the row had before.
    dbFile.status = FileStatus::Deleted;
    const fs::path copy(dbFile.afdPath);
    std::error_code ec;
    // Looks at a link itself, so a dangling link still exists here and is removed without touching
    // its target.
    const auto kind = fs::symlink_status(copy, ec);
    // The path comes from the row, so it must pass the naming rule before anything is removed. A
    // refusal or a missing file does not throw: the row change is still committed.
    if (!isOwnCopy(dbFile)) {
        logger().error("Afd refused to remove a file not named as a stored copy: " + logText(dbFile.afdPath));
    } else if (fs::exists(kind)) {
        fs::remove(copy);  // throws: the row change is rolled back
        logger().info(LogType::afd, "Afd removed file: " + dbFile.afdPath);
    } else {
        logger().warning("Afd file not found: " + dbFile.afdPath);
    }
    transaction.commit();
    // Published after the commit, so no message announces a deletion that was rolled back.
    publish(dbFile);
}

// The path must equal the row's afdPath exactly, and the row must belong to this meter.
// Disconnected rows match too, so a partly fetched copy can be deleted; a row in another state,
// such as Downloading, gives NotFound.
StoreDeletion autoDownloader::deleteFromStore(const std::string& deviceSerial, const std::string& afdPath) {
    if (!available_) throw std::runtime_error("The download store is not available");
    std::optional<File> row;
    {
        // The scope ends the read before deleteFile begins its own write transaction.
        auto db = database_.connect();
        SQLite::Statement find(*db, selectFileRows("WHERE device_serial = ? AND status IN (?, ?) AND afdPath = ?"));
        find.bind(1, deviceSerial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, statusText(FileStatus::Disconnected));
        find.bind(4, afdPath);
        if (find.executeStep()) row = File::fromRow(find);
    }
    if (!row) return StoreDeletion::NotFound;
    deleteFile(*row, deviceSerial);
    return StoreDeletion::Deleted;
}

// Builds one entry per pair of serial and device type, with the finished and deleted files first,
// then the failed ones, then those still moving. `types` filters just the first group by the end
// of the meter path; an empty `types` lets everything through. A meter whose files are all
// filtered out still appears, with an empty list.
nlohmann::ordered_json autoDownloader::listStoredFiles(const std::vector<std::string>& types) {
    if (!available_) throw std::runtime_error("The download store is not available");
    using ojson = nlohmann::ordered_json;
    auto db = database_.connect();
    // One read transaction: no row shows in two groups or in none.
    SQLite::Transaction transaction(*db);
    std::vector<std::pair<std::string, std::string>> meters;
    {
        // A meter with nothing but Skipped rows does not appear in the answer.
        SQLite::Statement find(*db, "SELECT DISTINCT device_serial, deviceType FROM file WHERE status <> ?");
        find.bind(1, statusText(FileStatus::Skipped));
        while (find.executeStep()) meters.emplace_back(find.getColumn(0).getString(), find.getColumn(1).getString());
    }
    const auto group = [&](const std::string& serial, std::initializer_list<FileStatus> statuses) {
        std::string condition = "WHERE device_serial = ? AND status IN (";
        // Writes one placeholder per status: three statuses give "status IN (?, ?, ?)". The serial
        // is parameter 1, so the statuses are bound from 2.
        for (std::size_t i = 0; i < statuses.size(); ++i) condition += i == 0 ? "?" : ", ?";
        // In the order the rows were made, whatever index the lookup uses.
        SQLite::Statement query(*db, selectFileRows(condition + ") ORDER BY id"));
        query.bind(1, serial);
        int n = 2;
        for (const auto status : statuses) query.bind(n++, statusText(status));
        return readFiles(query);
    };
    ojson answer = ojson::array();
    for (const auto& [serial, type] : meters) {
        ojson files = ojson::array();
        for (const auto& f : group(serial, {FileStatus::Downloaded, FileStatus::Deleted})) {
            // A case-sensitive suffix match: "csv" accepts "/LOG/a.csv". The length test comes
            // first because the subtraction is unsigned and would wrap for a path shorter than the
            // type.
            if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& t) {
                    return f.onDevicePath.size() >= t.size() &&
                           f.onDevicePath.compare(f.onDevicePath.size() - t.size(), t.size(), t) == 0;
                })) {
                continue;
            }
            const auto seconds = f.dateDownloadedSeconds();
            // dateDownloaded is null when the row's text gives no time.
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"dateCreated", f.date_created},
                             {"dateDownloaded", seconds ? ojson(*seconds) : ojson()},
                             {"afdPath", f.afdPath},
                             {"status", statusText(f.status)}});
        }
        const auto moving = group(serial, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
        for (const auto& f : group(serial, {FileStatus::Failed})) {
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"dateCreated", f.date_created},
                             {"status", statusText(f.status)}});
        }
        for (const auto& f : moving) {
            // downloadedSize is measured on disk at the time of the call; a path that fails the
            // naming rule is not measured and gives 0.
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"downloadedSize", isOwnCopy(f) ? sizeOnDisk(f.afdPath) : 0},
                             {"dateCreated", f.date_created},
                             {"afdPath", f.afdPath},
                             {"status", statusText(f.status)}});
        }
        // Stays null when the meter has no sync row or its date is NULL.
        ojson syncDate;
        SQLite::Statement sync(*db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?");
        sync.bind(1, serial);
        if (sync.executeStep() && !sync.getColumn(0).isNull()) syncDate = sync.getColumn(0).getString();
        answer.push_back({{"serial", serial}, {"type", type}, {"files", std::move(files)}, {"afdSyncDate", syncDate}});
    }
    return answer;
}

}  // namespace orva
