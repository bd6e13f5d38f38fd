/*
 * Answers the list, download and delete requests on top of a shared DownloadStore. Each handler
 * goes through storeReady before it uses the store, so a null or unavailable store becomes an
 * error in the request. The download handler asks the store first, then looks the path up in the
 * meter's own file tree and passes the entry found there to the store. Expected refusals are added
 * to the request as errors, while exceptions leave execute for the caller.
 */
#include "actions/store_actions.hpp"

#include <exception>

#include "actions/file_request_support.hpp"
#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

// Adds the error itself, so a caller only has to return on false. The null test comes first
// because the pointer may be empty.
bool storeReady(Request& request, const std::shared_ptr<DownloadStore>& store) {
    if (store && store->available()) return true;
    request.addError(kStoreNotAvailable);
    return false;
}

}  // namespace

GetDbFiles::GetDbFiles(std::shared_ptr<DownloadStore> store) : store_(std::move(store)) {
    setName("getFileListFromServer");
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void GetDbFiles::execute(Request& request, const ActionExtras&) {
    if (!storeReady(request, store_)) return;
    // A request without "types" gets an empty array and so passes an empty list of endings to the
    // store.
    const json types = paramOr(paramsOf(request.command()), "types", json::array());
    std::vector<std::string> endings;
    if (types.is_array()) {
        for (const auto& t : types) {
            if (!t.is_string()) throw std::invalid_argument("a \"types\" entry is not a text");
            endings.push_back(t.get<std::string>());
        }
    } else if (!types.is_null()) {
        // An explicit null is accepted like a missing list; any other non-array, such as a single
        // text, is refused here.
        throw std::invalid_argument("\"types\" is not a list");
    }
    request.response()["Response"] = store_->listStoredFiles(endings);
}

downloadFileAfdAction::downloadFileAfdAction(DeviceListing devices, std::shared_ptr<DownloadStore> store)
    : devices_(std::move(devices)), store_(std::move(store)) {
    setName("downloadToServer");
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void downloadFileAfdAction::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling download to server");
        const json params = paramsOf(request.command());
        const json device = paramOr(params, "device");
        const json value = paramOr(params, "value");
        const bool force = isTruthy(paramOr(params, "force", false));
        if (!isTruthy(device)) {
            request.addError(missingParameterText("device"));
            return;
        }
        if (!storeReady(request, store_)) return;
        // The text of the client's device value serves for the early store lookup; once a meter is
        // found, its own serial is used.
        const std::string serial = deviceText(device);
        // A value that is not text becomes an empty path. That skips the early lookup and matches
        // no file below, so the request ends with kFileNotFound, though only after the meter's
        // tree was read.
        const std::string path = value.is_string() ? value.get<std::string>() : std::string();
        // Answered from the database alone, whether or not the meter is connected.
        if (!force && !path.empty() && store_->isFileDownloaded(serial, path)) {
            request.addError("file already downloaded");
            return;
        }
        const auto meters = metersMatching(devices_(), device);
        if (meters.empty()) {
            request.addError(kDeviceNotFound);
            return;
        }
        // Only the first match is used, even if the device value selects several meters.
        auto& meter = *meters.front();
        const auto tree = readMeterTree(*meter.connection());
        std::optional<DeviceFile> found;
        for (const auto& file : FolderParser::flatFiles(*tree)) {
            // The path must equal the meter's path text exactly. The entry is copied into found
            // because the loop variable ends with the loop.
            if (!path.empty() && file.pathText() == path) {
                found = file;
                break;
            }
        }
        if (!found) {
            request.addError(kFileNotFound);
            return;
        }
        // The early lookup does not settle the matter: the store decides again here, and can still
        // report the file as stored or in progress.
        switch (store_->fetchIntoStore(meter.serial, *found, force)) {
            case StoreFetch::Started:
                // Started adds nothing to the request: the answer says the copy was begun, not
                // that it is finished.
                break;
            case StoreFetch::BeingDownloaded:
                request.addError("File is beeing downloaded");
                break;
            case StoreFetch::AlreadyStored:
                request.addError("file already downloaded");
                break;
            // Not an "ok" for a copy that would fail at once: the client asks again once it is in.
            case StoreFetch::MeterNotTaken:
                request.addError(kDeviceNotFound);
                break;
        }
    } catch (const std::exception& error) {
        logger().error("download file error", error.what());
        // Logged here for context, then rethrown unchanged so that the caller still sees the
        // original exception.
        throw;
    }
}

deleteFileAfdAction::deleteFileAfdAction(std::shared_ptr<DownloadStore> store) : store_(std::move(store)) {
    setName("deleteFromServer");
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void deleteFileAfdAction::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling delete from server");
        const json params = paramsOf(request.command());
        const json device = paramOr(params, "device");
        const json value = paramOr(params, "value");
        if (!isTruthy(device)) {
            request.addError(missingParameterText("device"));
            return;
        }
        if (!storeReady(request, store_)) return;
        // The path is only matched against the database's rows, never opened as given.
        if (!value.is_string() ||
            store_->deleteFromStore(deviceText(device), value.get<std::string>()) == StoreDeletion::NotFound) {
            // A value that is not text gets the same answer as an unknown path, and the
            // short-circuit keeps it from the store.
            request.addError(kFileNotFound);
        }
    } catch (const std::exception& error) {
        logger().error("delete file error", error.what());
        throw;
    }
}

}  // namespace orva
