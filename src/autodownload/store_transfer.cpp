// One meter file into the store and its bookkeeping: the row and the stored copy's name before
// the first byte, every chunk appended to the copy, and the final status once the copy is whole.

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/store_files.hpp"
#include "autodownload/store_paths.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "files/file_errors.hpp"
#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace fs = std::filesystem;

bool autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio, bool force,
                                  std::stop_token stop) {
    const auto held = flights_.claim(FlightRegistry::keyOf(deviceSerial, i));
    if (!held) {
        logger().info(LogType::afd, "Afd file is being downloaded already: " + logText(i.pathText()));
        return false;
    }
    const bool requested = prio != Priority::LOW;
    // The pass chose the file before it held the claim: a client's copy may have ended since.
    if (!requested && !force && storedWhole(deviceSerial, i, true)) return false;
    if (requested) recordRequest(deviceSerial, i.pathText());
    return downloadClaimed(deviceSerial, i, prio, force, requested, stop);
}

bool autoDownloader::downloadClaimed(const std::string& deviceSerial, const DeviceFile& i, Priority prio, bool force,
                                     bool requested, std::stop_token stop) {
    const std::string meterPath = i.pathText();
    std::shared_ptr<Registration> reg;
    Prepared prepared;
    try {
        if (!available_) throw std::runtime_error("The download store is not available");
        reg = registration(deviceSerial);
        if (!reg) throw std::runtime_error("device " + deviceSerial + " is not registered");
        const auto folder = storeFolderFor(dwnlPath_, deviceSerial, i.path());
        if (!folder) throw std::runtime_error("the file's folder cannot be stored: " + logText(meterPath));
        logger().info(LogType::afd, "Afd downloading file", deviceSerial, logText(i.text()), folder->string());
        fs::create_directories(*folder);
        if (!insideStore(dwnlPath_, fs::canonical(*folder))) {
            throw std::runtime_error("the file's folder lies outside the store: " + folder->string());
        }
        prepared = beforeDownload(i, deviceSerial, force);
    } catch (const Disconnected&) {
        throw;  // the request waits for the meter
    } catch (...) {
        // A request whose copy cannot even be prepared is not taken up again at the next start.
        if (requested) {
            try {
                forgetRequest(deviceSerial, meterPath);
            } catch (const std::exception& e) {
                logger().error("Afd could not forget the request for " + logText(meterPath) + ":", e.what());
            }
        }
        throw;
    }
    std::int64_t received = 0;
    // Opened at the transfer's first turn, then kept for its every chunk: a transfer that waits
    // holds no connection, and one per chunk costs more than the chunk's own lookup. It is not
    // among the few of database_: while it is open, its transfer waits for nothing those hold.
    std::unique_ptr<SQLite::Database> chunkDb;
    TransferCallbacks callbacks;
    callbacks.onChunk = [&](const Bytes& chunk) {
        if (!chunkDb) chunkDb = openDownloadDatabase(database_.path());
        onPartialFileDownloaded(*chunkDb, chunk, prepared.file, deviceSerial, prepared);
        received += static_cast<std::int64_t>(chunk.size());
        return true;
    };
    callbacks.onFinished = [&](const Bytes&) { onFileDownloaded(received, prepared.file, deviceSerial, prepared); };
    callbacks.keepWhole = false;
    try {
        // The copy goes up to the size judged above, not to that of a listing made since.
        if (!_downloadPrepare(meterPath, deviceSerial)) {
            throw std::runtime_error("File " + meterPath + " not found on device " + deviceSerial);
        }
        _download(prepared.file, *reg->helper, prepared.offset, callbacks, prio, stop);
    } catch (const Disconnected&) {
        endForcedCopy(deviceSerial, prepared, true);
        throw;
    } catch (...) {
        endForcedCopy(deviceSerial, prepared, false);
        throw;
    }
    return true;
}

void autoDownloader::endForcedCopy(const std::string& deviceSerial, const Prepared& prepared, bool meterGone) {
    if (!prepared.force) return;
    std::error_code ec;
    fs::remove(prepared.writePath, ec);
    if (!prepared.keptCopy) return;
    // Open pages showed the new copy under way; the whole one they can still download is the row's.
    try {
        auto row = rowOf(deviceSerial, prepared.file);
        // Gone, or replaced by the new copy after all.
        if (!row || row->dateDownloaded != prepared.keptCopy) return;
        if (meterGone && row->status == FileStatus::Downloaded) {
            row->status = FileStatus::Disconnected;
            publish(*row, &prepared);
        } else {
            publish(*row);
        }
    } catch (const std::exception& e) {
        logger().error("Afd could not report the stored copy of " + logText(prepared.file.pathText()) + ":", e.what());
    }
}

std::optional<File> autoDownloader::rowOf(const std::string& serial, const DeviceFile& file) const {
    auto db = database_.connect();
    return rowOf(*db, serial, file);
}

std::optional<File> autoDownloader::rowOf(SQLite::Database& db, const std::string& serial, const DeviceFile& file) {
    SQLite::Statement find(db, selectFileRows("WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?"));
    find.bind(1, file.pathText());
    find.bind(2, serial);
    find.bind(3, file.creationDate().text());
    if (!find.executeStep()) return std::nullopt;
    return File::fromRow(find);
}

bool autoDownloader::storedWhole(const std::string& serial, const DeviceFile& file, bool ofThisSize) const {
    const auto row = rowOf(serial, file);
    return row && row->status == FileStatus::Downloaded && (!ofThisSize || row->onDeviceSize == file.size());
}

bool autoDownloader::newestListed(const std::string& serial, const DeviceFile& file) const {
    const auto list = devFiles_.get(serial);
    if (!list) return true;
    return std::none_of(list->begin(), list->end(),
                        [&](const DeviceFile& f) { return file.creationDate() < f.creationDate(); });
}

DeviceFile autoDownloader::relisted(const Registration& reg, const DeviceFile& file) {
    auto files = FolderParser(reg.folderAddress, *reg.helper).FolderFlat();
    const auto found = std::find_if(files.begin(), files.end(), [&](const DeviceFile& f) {
        return f.pathText() == file.pathText() && f.creationDate() == file.creationDate();
    });
    if (found == files.end()) throw std::runtime_error("the file is no longer on the meter: " + logText(file.text()));
    const DeviceFile fresh = *found;
    devFiles_.set(reg.serial, std::move(files));
    return fresh;
}

autoDownloader::Prepared autoDownloader::beforeDownload(const DeviceFile& file, const std::string& deviceSerial,
                                                        bool force) {
    const auto reg = registration(deviceSerial);
    if (!reg) throw std::runtime_error("device " + deviceSerial + " is not registered");
    if (!checkSizeLimit(file, deviceSerial, sizeLimitBytes())) {
        throw NotAdmitted("the file is larger than the storage limit: " + logText(file.text()));
    }
    const bool current = connectionHelper::fileIsCurrent(
        reg->helper->connectionInterface()->read_singleStr(connectionHelper::file_state_command(file.address())));
    const FileStatus status = current ? FileStatus::Current : FileStatus::Downloading;

    Prepared prepared;
    prepared.force = force;
    prepared.file = file;
    if (!current) {
        // A recording that ended after the listing has grown since: its size is read again, now
        // that it is final, or the copy would end short of the file.
        const auto before = rowOf(deviceSerial, file);
        if ((before && before->status == FileStatus::Current) || newestListed(deviceSerial, file)) {
            prepared.file = relisted(*reg, file);
        }
    }
    const auto folder = storeFolderFor(dwnlPath_, deviceSerial, file.path());
    const std::string name = storedFileName(file);
    if (!folder || !safeStoreComponent(name)) {
        throw std::runtime_error("the file cannot be stored under its name: " + logText(file.pathText()));
    }
    const fs::path named = *folder / name;
    // A partial copy left in an earlier store folder once the row has moved; no row names it then.
    fs::path abandoned;
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    const auto row = rowOf(*db, deviceSerial, file);
    if (row) {
        if (!isOwnCopy(*row)) {
            throw std::runtime_error("the stored copy is not named as the file's copy: " + logText(row->afdPath));
        }
        // A copy still to be written goes into the store in use; one begun in an earlier store
        // folder starts there afresh.
        prepared.afdPath = insideStore(dwnlPath_, row->afdPath) ? fs::path(row->afdPath) : named;
        if (prepared.afdPath != fs::path(row->afdPath) && row->status != FileStatus::Downloaded) {
            abandoned = row->afdPath;
        }
        std::error_code ec;
        if (force && !current && row->status == FileStatus::Downloaded && row->dateDownloaded &&
            prepared.afdPath == fs::path(row->afdPath) &&
            fs::is_regular_file(fs::symlink_status(prepared.afdPath, ec))) {
            // The row stays that of the whole copy, which is served until the new one replaces it.
            prepared.keptCopy = *row->dateDownloaded;
        } else {
            SQLite::Statement update(*db, "UPDATE file SET status = ?, onDeviceSize = ?, afdPath = ? WHERE id = ?");
            update.bind(1, statusText(status));
            update.bind(2, static_cast<std::int64_t>(prepared.file.size()));
            update.bind(3, prepared.afdPath.string());
            update.bind(4, *row->id);
            update.exec();
        }
    } else {
        prepared.afdPath = named;
        SQLite::Statement insert(
            *db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, "
            "status, afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, file.pathText());
        insert.bind(2, file.creationDate().text());
        insert.bind(3, deviceSerial);
        insert.bind(4, reg->name);
        insert.bind(5, static_cast<std::int64_t>(prepared.file.size()));
        insert.bind(6, statusText(status));
        insert.bind(7, prepared.afdPath.string());
        insert.bind(8);
        insert.bind(9, static_cast<std::int64_t>(file.address()));
        insert.bind(10, 0);
        insert.exec();
    }
    transaction.commit();
    if (!abandoned.empty()) {
        std::error_code ec;
        if (fs::remove(abandoned, ec)) {
            logger().info(LogType::afd,
                          "Afd removed the partial copy of an earlier store folder: " + abandoned.string());
        } else if (ec) {
            logger().warning("Afd could not remove the partial copy " + abandoned.string() + ":", ec.message());
        }
    }
    if (force) {
        // A forced copy is fetched afresh beside the old one and takes its place only when whole.
        prepared.writePath = prepared.afdPath;
        prepared.writePath += ".part";
        std::error_code ec;
        fs::remove(prepared.writePath, ec);
        prepared.offset = 0;
        return prepared;
    }
    prepared.writePath = prepared.afdPath;
    prepared.offset = sizeOnDisk(prepared.afdPath);
    if (prepared.offset > prepared.file.size()) {
        // Longer than the file: not a copy of it, start again.
        fs::resize_file(prepared.afdPath, 0);
        prepared.offset = 0;
    }
    return prepared;
}

void autoDownloader::onPartialFileDownloaded(SQLite::Database& db, const Bytes& fileBytes, const DeviceFile& file,
                                             const std::string& deviceSerial, const Prepared& prepared) {
    auto row = rowOf(db, deviceSerial, file);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    // A row kept for its whole copy is "downloaded"; the copy being made is not.
    if (prepared.keptCopy) row->status = FileStatus::Downloading;
    publish(*row, &prepared);
    if (fileBytes.empty()) return;
    try {
        seams_.append(prepared.writePath, fileBytes);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_space_on_device) throw requestException("No disk space left.");
        throw;
    }
}

void autoDownloader::onFileDownloaded(std::int64_t byteCount, const DeviceFile& file, const std::string& deviceSerial,
                                      const Prepared& prepared) {
    logger().info(LogType::afd, dwnlPath_.string(), (fs::path(file.path()) / file.name()).string(), deviceSerial,
                  byteCount);
    auto row = rowOf(deviceSerial, file);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    if (prepared.force && !fs::exists(prepared.writePath)) seams_.append(prepared.writePath, {});
    const std::int64_t stored = sizeOnDisk(prepared.writePath);
    const bool complete = stored == file.size();
    const auto shortCopy = [&] {
        return std::runtime_error("the stored copy holds " + std::to_string(stored) + " bytes, the file " +
                                  std::to_string(file.size()));
    };
    // A forced copy takes the place of the stored one only when whole; a whole one kept stays as it is.
    if (prepared.force && complete) fs::rename(prepared.writePath, prepared.afdPath);
    if (!complete && prepared.keptCopy) throw shortCopy();
    const FileStatus final = !complete
                                 ? FileStatus::Failed
                                 : (row->status == FileStatus::Current ? FileStatus::Current : FileStatus::Downloaded);
    const std::string when = localTimeText(now(), true);
    {
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        SQLite::Statement update(*db, "UPDATE file SET status = ?, dateDownloaded = ?, onDeviceSize = ? WHERE id = ?");
        update.bind(1, statusText(final));
        update.bind(2, when);
        update.bind(3, static_cast<std::int64_t>(file.size()));
        update.bind(4, *row->id);
        update.exec();
        if (complete) {
            SQLite::Statement fulfilled(*db, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?");
            fulfilled.bind(1, deviceSerial);
            fulfilled.bind(2, file.pathText());
            fulfilled.exec();
        }
        transaction.commit();
    }
    row->status = final;
    row->dateDownloaded = when;
    row->onDeviceSize = file.size();
    publish(*row);
    if (!complete) throw shortCopy();
    if (final == FileStatus::Downloaded && storedSettings().deleteAfterDownload) {
        // Only a copy that is whole and on disk lets the meter's file go.
        syncPath(prepared.afdPath, false);
        syncPath(prepared.afdPath.parent_path(), true);
        const auto reg = registration(deviceSerial);
        if (reg) reg->helper->deleteFile(file.pathText(), meterFolderLocator());
    }
    logger().info(LogType::afd, "File downloaded: " + logText(file.name()) + " from device: " + deviceSerial);
}

}  // namespace orva
