// The download thread of one meter: the first listing, the recorded requests joining the
// meter's queue, then the passes: list the meter, keep the files the filters take and the store
// has no complete copy of, copy them oldest first at LOW, sleep.

#include <algorithm>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/store_paths.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "files/file_errors.hpp"
#include "files/file_filter.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace fs = std::filesystem;

void autoDownloader::deviceThread(Registration& reg, std::stop_token stop) {
    const std::string& serial = reg.serial;
    // The destructor sets reg.done on every way out of the thread, early returns included. As done
    // is declared before reload, it is destroyed after it, so the flag turns true only once this
    // thread has let go of the reload event.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
    } done{reg.done};
    logger().info(LogType::afd, "Starting auto downloader thread for device: " + serial);
    // Registered before the first listing, so a reload asked for while the thread still lists or
    // waits is found set by the first pass that has a file to copy.
    const auto reload = afdController_->registerReloadEvent();
    // The first listing is tried until it works: a meter that is busy at first is not lost.
    while (!stop.stop_requested()) {
        try {
            devFiles_.set(serial, reg.parser->FolderFlat());
            break;
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download folder parse: " + serial);
            return;
        } catch (const std::exception& e) {
            logger().error("Error during auto download folder parse for device: " + serial +
                           " with error: " + e.what());
            sleep(seams_.passPause, stop);
        }
    }
    if (stop.stop_requested()) return;
    // Needs the listing stored above. It runs ahead of wait_if_disabled, so recorded requests are
    // queued even while automatic downloading is disabled for this meter. A failure here is only
    // logged and the passes still start.
    try {
        queueRecordedRequests(serial);
    } catch (const std::exception& e) {
        logger().error("Error starting user requested files on device: " + serial + " with error: " + failureText(e));
    }
    while (!stop.stop_requested()) {
        if (!afdController_->wait_if_disabled(serial, stop)) return;
        bool goOn = true;
        try {
            goOn = downloadPass(reg, *reload, stop);
        } catch (const std::exception& e) {
            logger().error("Auto download pass failed for device: " + serial + " with error: " + failureText(e));
        }
        // Every pass is followed by this pause, also one that ended in an exception or was cut
        // short by a reload, so a meter that keeps failing is not listed in a tight loop.
        sleep(seams_.passPause, stop);
        if (!goOn) return;
    }
}

// Returns false when the thread should end: the meter is gone during the listing, a stop was
// requested, or a transfer was stopped. True means another pass follows, even if this one was cut
// short.
bool autoDownloader::downloadPass(Registration& reg, Event& reload, std::stop_token stop) {
    const std::string& serial = reg.serial;
    // Read anew in each pass, so changed file types or a changed start date take effect with the
    // next pass without restarting the thread.
    const StoredAutoDownload settings = storedSettings();
    const std::string start = settings.filterStartDate().value_or(FileFilter::kDefaultStart);
    // Only the configured start date gates: files that failed, were cut off or carry a reset
    // clock's dates are taken as long as the database has no complete copy of them.
    const FileFilter filter(settings.filterFileTypes(), start);

    std::vector<DeviceFile> files;
    try {
        files = reg.parser->FolderFlat();
        // The list is copied into devFiles_, not moved, because the filter below still reads
        // files.
        devFiles_.set(serial, files);
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + serial);
        return false;
    } catch (const std::exception& e) {
        logger().error("Error during auto download folder parse for device: " + serial + " with error: " + e.what());
        return true;
    }
    std::vector<DeviceFile> sorted;
    std::copy_if(files.begin(), files.end(), std::back_inserter(sorted),
                 [&](const DeviceFile& f) { return filter(f); });
    // Files with equal creation dates are ordered by name, which keeps the copying order the same
    // from pass to pass.
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceFile& a, const DeviceFile& b) {
        return std::tie(a.creationDate(), a.name()) < std::tie(b.creationDate(), b.name());
    });

    // A file counts as stored only if path, size and creation time all match. If the store has a
    // path with 1000 bytes and the meter now lists it with 1500, the lookup fails and the file is
    // copied again.
    std::set<std::tuple<std::string, std::int64_t, std::string>> stored;
    {
        auto db = database_.connect();
        // Rows marked Deleted count as stored too, so a file whose copy was deleted is not fetched
        // again. Failed rows are not selected, which is what makes a later pass retry them.
        SQLite::Statement find(*db, selectFileRows("WHERE device_serial = ? AND (status = ? OR status = ?)"));
        find.bind(1, serial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, statusText(FileStatus::Deleted));
        const auto rows = readFiles(find);
        for (const auto& row : rows) {
            // The date is normalised because it is compared as text with creationDate().text()
            // below. A row whose date cannot be normalised is left out, so its file is taken
            // again.
            if (const auto date = normalCreationText(row.date_created)) {
                stored.emplace(row.onDevicePath, row.onDeviceSize, *date);
            }
        }
        logger().info(LogType::afd, "already downloaded " + std::to_string(rows.size()) + " files:");
    }
    std::vector<DeviceFile> toDownload;
    for (const auto& f : sorted) {
        if (!stored.count({f.pathText(), f.size(), f.creationDate().text()})) toDownload.push_back(f);
    }
    logger().info(LogType::afd, "afd " + std::to_string(toDownload.size()) + " files to download");

    for (const auto& i : toDownload) {
        if (stop.stop_requested()) return false;
        // Looked at between files only; a copy that is under way is finished first.
        if (reload.is_set()) {
            logger().info(LogType::afd,
                          "Auto downloader reload files event set for device: " + serial + ", reloading file list");
            // Without the clear the event would stay set, and each later pass would end here
            // before its first file.
            reload.clear();
            return true;
        }
        logger().info(LogType::afd,
                      "Auto downloader downloading file: " + logText(i.name()) + " from device: " + serial);
        bool copied = false;
        // The specific handlers must stay ahead of std::exception: there failedFile would mark the
        // file Failed and could remove its copy, though only the connection or the registration
        // ended.
        try {
            copied = downloadFile(serial, i, Priority::LOW, false, stop);
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + serial + ", " + logText(i.text()));
            deviceDisconnected(serial);
            // The thread is not ended here. The next pass lists the meter again, and if it is
            // still gone that listing returns false.
            return true;
        } catch (const TransferStopped&) {
            // The registration ended (the meter left, or the service stops).
            deviceDisconnected(serial);
            return false;
        } catch (const NotAdmitted&) {
            // The size check warned about it; the file stays on the meter for a larger limit.
        } catch (const std::exception& e) {
            failedFile(serial, i, e);
        }
        if (copied) lastCopied(serial, i);
    }
    logger().info(LogType::afd, "Auto downloader finished sync for device: " + serial);
    // Reached only when the whole list was gone through, so a stopped, reloaded or disconnected
    // pass leaves the old lastSyncDate. Single failed or refused files do not prevent the update.
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    SQLite::Statement update(*db, "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?");
    update.bind(1, localTimeText(now(), true));
    update.bind(2, serial);
    update.exec();
    transaction.commit();
    return true;
}

void autoDownloader::lastCopied(const std::string& serial, const DeviceFile& i) {
    // The copy is whole and recorded already: a failure here is no failure of the file.
    try {
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        SQLite::Statement update(*db, "UPDATE syncdate SET lastAutoFileDownloadedDate = ? WHERE device_serial = ?");
        // This is the creation time of the file on the meter, not the time of the copy.
        update.bind(1, i.creationDate().text());
        update.bind(2, serial);
        update.exec();
        transaction.commit();
    } catch (const std::exception& e) {
        logger().error("Afd could not record the last copied file of device: " + serial + ":", e.what());
    }
}

// Marks the file's row Failed and removes the partial copy, so that the next pass starts it
// afresh. Without a row there is nothing to mark or remove and the error is only logged.
void autoDownloader::failedFile(const std::string& serial, const DeviceFile& i, const std::exception& error) {
    try {
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        const auto row = rowOf(*db, serial, i);
        if (row) {
            SQLite::Statement update(*db, "UPDATE file SET status = ? WHERE id = ?");
            update.bind(1, statusText(FileStatus::Failed));
            update.bind(2, *row->id);
            update.exec();
            std::error_code ec;
            // symlink_status looks at the link itself, so a link with a missing target is found
            // too, and remove then deletes the link, not what it points to. If remove throws, the
            // commit below is not reached.
            if (isOwnCopy(*row) && fs::exists(fs::symlink_status(row->afdPath, ec))) {
                fs::remove(row->afdPath);
                logger().info(LogType::afd, "Afd removed failed file: " + row->afdPath);
            }
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger().error("Afd could not record the failed file " + logText(i.text()) + ": " + e.what());
    }
    // Logged outside the try, so the original error is reported even when the database update
    // failed.
    logger().error("Auto downloader failed for device: " + serial + ", " + logText(i.text()) +
                   " with error: " + failureText(error));
}

}  // namespace orva
