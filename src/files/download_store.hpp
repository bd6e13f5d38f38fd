#pragma once
// What the store requests need of the download store beyond the file requests' lookups: its
// listing, a fetch of one meter file into it, and the deletion of a stored copy. The automatic
// downloader implements it.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/device_file.hpp"
#include "files/meter_file_store.hpp"

namespace orva {

// `MeterNotTaken`: the store has not taken the meter in (yet): a meter is listed as soon as it
// answers, and the store takes it in once it has read its working folder, or refuses it.
// `AlreadyStored`: a complete copy of the file is stored (a fetch that is not forced).
enum class StoreFetch { Started, BeingDownloaded, MeterNotTaken, AlreadyStored };
enum class StoreDeletion { Deleted, NotFound };

class DownloadStore : public MeterFileStore {
public:
    // False when the store folder or its database could not be made: nothing is stored then.
    virtual bool available() const = 0;
    // Meter by meter, what the database records ("getFileListFromServer"); `types` narrows the
    // stored files to paths ending with one of them.
    virtual nlohmann::ordered_json listStoredFiles(const std::vector<std::string>& types) = 0;
    // Queues the file for the meter's worker, which copies its requests one after another at
    // MEDIUM; `force` starts again from the first byte although a complete copy is stored.
    // Started: the request is recorded (it survives a restart) and queued. BeingDownloaded: the
    // file waits or is copied already. AlreadyStored: judged under the file's claim, so a copy
    // that ended since the caller looked is never made twice. Throws, queuing nothing, when it
    // cannot be recorded.
    virtual StoreFetch fetchIntoStore(const std::string& deviceSerial, const DeviceFile& file, bool force) = 0;
    // Removes the stored copy at `afdPath` of that meter whose row is "downloaded" or "disconnected".
    virtual StoreDeletion deleteFromStore(const std::string& deviceSerial, const std::string& afdPath) = 0;
};

}  // namespace orva
