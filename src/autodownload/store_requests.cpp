// The clients' fetches into the store. A fetch is recorded in the database before it is answered,
// so that it survives a restart, and joins its meter's queue; the meter's one worker copies the
// queue's files one after another at MEDIUM. A request whose meter goes away waits for it.

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "files/file_errors.hpp"
#include "link/exceptions.hpp"

namespace orva {

void autoDownloader::recordRequest(const std::string& serial, const std::string& meterPath) {
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    SQLite::Statement find(*db, "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?");
    find.bind(1, serial);
    find.bind(2, meterPath);
    if (!find.executeStep()) {
        SQLite::Statement insert(*db, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)");
        insert.bind(1, serial);
        insert.bind(2, meterPath);
        insert.exec();
    }
    transaction.commit();
}

void autoDownloader::forgetRequest(const std::string& serial, const std::string& meterPath) {
    auto db = database_.connect();
    WriteTransaction transaction(*db);
    SQLite::Statement remove(*db, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?");
    remove.bind(1, serial);
    remove.bind(2, meterPath);
    remove.exec();
    transaction.commit();
}

StoreFetch autoDownloader::fetchIntoStore(const std::string& deviceSerial, const DeviceFile& file, bool force) {
    if (!available_) throw std::runtime_error("The download store is not available");
    if (!registration(deviceSerial)) return StoreFetch::MeterNotTaken;
    auto held = flights_.claim(FlightRegistry::keyOf(deviceSerial, file));
    if (!held) return StoreFetch::BeingDownloaded;
    // Only under the claim: a copy that ended after the caller looked is stored by now.
    if (!force && storedWhole(deviceSerial, file, false)) return StoreFetch::AlreadyStored;
    // Throws (nothing queued, no "ok") when the database cannot take the request.
    recordRequest(deviceSerial, file.pathText());
    if (!requests_.push(deviceSerial, {file, force, std::move(held)})) {
        forgetRequest(deviceSerial, file.pathText());
        throw std::runtime_error("the service is stopping");
    }
    return StoreFetch::Started;
}

StoreRequestQueue::Outcome autoDownloader::runRequest(const std::string& serial, const StoreRequestQueue::Entry& entry,
                                                      std::stop_token stop) {
    if (!registration(serial)) return StoreRequestQueue::Outcome::Hold;
    try {
        downloadClaimed(serial, entry.file, Priority::MEDIUM, entry.force, true, stop);
    } catch (const Disconnected& e) {
        logger().error("Download into the store failed for device: " + serial + ", " + logText(entry.file.text()) +
                       " with error: " + failureText(e));
        try {
            markDisconnected(serial, entry.file);
        } catch (const std::exception& inner) {
            logger().error("Afd could not mark " + logText(entry.file.pathText()) + " disconnected:", inner.what());
        }
        return StoreRequestQueue::Outcome::Hold;
    } catch (const TransferStopped&) {
        return StoreRequestQueue::Outcome::Hold;  // the service stops: the record resumes it
    } catch (const std::exception& e) {
        logger().error("Download into the store failed for device: " + serial + ", " + logText(entry.file.text()) +
                       " with error: " + failureText(e));
    }
    return StoreRequestQueue::Outcome::Done;
}

void autoDownloader::queueRecordedRequests(const std::string& serial) {
    std::vector<UserRequestedFile> requested;
    {
        auto db = database_.connect();
        SQLite::Statement find(*db, "SELECT id, device_serial, path FROM userRequestedFile WHERE device_serial = ?");
        find.bind(1, serial);
        while (find.executeStep()) {
            requested.push_back(
                {find.getColumn(0).getInt64(), find.getColumn(1).getString(), find.getColumn(2).getString()});
        }
    }
    const auto list = devFiles_.get(serial);
    for (const auto& request : requested) {
        const auto found = list ? std::find_if(list->begin(), list->end(),
                                               [&](const DeviceFile& f) { return f.pathText() == request.path; })
                                : std::vector<DeviceFile>::const_iterator{};
        if (!list || found == list->end()) {
            logger().error("User requested file not found on device: " + serial + ", path: " + logText(request.path));
            continue;
        }
        // One that waits in the queue already, or is being copied, keeps its place.
        auto held = flights_.claim(FlightRegistry::keyOf(serial, *found));
        if (held) requests_.push(serial, {*found, false, std::move(held)});
    }
    requests_.resume(serial);
}

}  // namespace orva
