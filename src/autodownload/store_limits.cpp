// The limits of the store: its size (the oldest copies of any meter make room for a new file)
// and the age of its copies (each serial's daily check, all on one thread).

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/store_files.hpp"
#include "autodownload/store_paths.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"

namespace orva {

std::int64_t autoDownloader::sizeLimitBytes() const { return storedSettings().sizeLimitBytes(); }

std::int64_t autoDownloader::getCurrentSize() {
    auto db = database_.connect();
    SQLite::Statement find(*db, selectFileRows("WHERE status = ?"));
    find.bind(1, statusText(FileStatus::Downloaded));
    std::int64_t total = 0;
    for (const auto& file : readFiles(find)) total += isOwnCopy(file) ? sizeOnDisk(file.afdPath) : 0;
    return total;
}

bool autoDownloader::checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, std::int64_t limitBytes) {
    logger().info(LogType::afd, "checking size limit " + std::to_string(limitBytes / 1048576) + " Mb");
    if (!storedSettings().sizeClearing) return true;
    std::lock_guard lock(sizeMutex_);
    const auto key = FlightRegistry::keyOf(deviceSerial, file);
    if (file.size() > limitBytes) {
        // Once, until the file or the limit changes: the pass meets the file again every minute.
        const std::pair<std::int64_t, std::int64_t> seen{file.size(), limitBytes};
        const auto [it, added] = tooLarge_.emplace(key, seen);
        if (added || it->second != seen) {
            it->second = seen;
            logger().warning("Afd file larger than the storage limit, not downloaded: " + logText(file.text()));
        }
        return false;
    }
    tooLarge_.erase(key);
    std::int64_t totalSize = getCurrentSize();
    while (totalSize + file.size() > limitBytes) {
        std::optional<File> oldest;
        {
            auto db = database_.connect();
            SQLite::Statement find(*db, selectFileRows("WHERE status = ? ORDER BY dateDownloaded LIMIT 1"));
            find.bind(1, statusText(FileStatus::Downloaded));
            if (find.executeStep()) oldest = File::fromRow(find);
        }
        if (!oldest) break;
        const std::int64_t counted = isOwnCopy(*oldest) ? sizeOnDisk(oldest->afdPath) : 0;
        // The row's own meter decides whether it stays as a "deleted" marker.
        deleteFile(*oldest, oldest->device_serial);
        totalSize -= counted;
    }
    return true;
}

void autoDownloader::oldFileCheck(const std::string& deviceSerial) {
    const StoredAutoDownload stored = storedSettings();
    if (!stored.ageClearing) return;
    // A limit past the clock's range gives its earliest time: nothing is deleted, and the marker
    // purge below still runs.
    const auto cutoff = localTimeText(stored.ageCutoff(now()), true);
    std::vector<File> old;
    {
        auto db = database_.connect();
        SQLite::Statement find(
            *db,
            selectFileRows("WHERE device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY dateDownloaded"));
        find.bind(1, deviceSerial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, cutoff);
        old = readFiles(find);
    }
    logger().info(LogType::afd, "Periodic old file check for device: " + deviceSerial + ", found " +
                                    std::to_string(old.size()) + " files to delete.");
    for (const auto& file : old) {
        try {
            deleteFile(file, deviceSerial);
        } catch (const std::exception& e) {
            logger().error("Afd could not remove " + logText(file.afdPath) + ": " + e.what());
        }
    }
    // The purge needs the meter's files: skipped while the meter is away.
    const auto reg = registration(deviceSerial);
    if (!reg || reg->done) return;
    const auto onMeter = reg->parser->FolderFlat();
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    SQLite::Statement find(*db, selectFileRows("WHERE device_serial = ? AND status = ?"));
    find.bind(1, deviceSerial);
    find.bind(2, statusText(FileStatus::Deleted));
    const auto markers = readFiles(find);
    SQLite::Statement remove(*db, "DELETE FROM file WHERE id = ?");
    for (const auto& marker : markers) {
        const bool still = std::any_of(onMeter.begin(), onMeter.end(), [&](const DeviceFile& f) {
            try {
                return f.matchesRow(marker.rowKey());
            } catch (const std::invalid_argument&) {
                return false;
            }
        });
        if (still) continue;
        remove.bind(1, *marker.id);
        remove.exec();
        remove.reset();
    }
    transaction.commit();
}

}  // namespace orva
