/*
 * Deletes one path on every meter that matches the requested device. Parameter and lookup problems
 * become errors on the request, while exceptions are logged and passed on to the caller. For each
 * meter the name is checked, the file is located and deleted over the connection, and the download
 * store is told last, once the meter has confirmed.
 */
#include "actions/delete_file_action.hpp"

#include <exception>

#include "actions/file_request_support.hpp"
#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"
#include "files/file_errors.hpp"
#include "files/folder_parser.hpp"

namespace orva {

using json = nlohmann::ordered_json;

deleteFileAction::deleteFileAction(DeviceListing devices, UpdateReadTime dsc, std::shared_ptr<MeterFileStore> store)
    : devices_(std::move(devices)), dsc_(std::move(dsc)), store_(std::move(store)) {
    setName("deleteFile");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteFileAction::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling delete file");
        const json params = paramsOf(request.command());
        const json device = paramOr(params, "device");
        const json path = paramOr(params, "path");
        if (!isTruthy(device)) {
            request.addError(missingParameterText("device"));
            return;
        }
        if (!isTruthy(path)) {
            request.addError(missingParameterText("path"));
            return;
        }
        // Checked before path.get below, which would throw on a JSON number or list.
        if (!path.is_string()) {
            request.addError(kFileNotFound);
            return;
        }
        const auto meters = metersMatching(devices_(), device);
        if (meters.empty()) {
            request.addError(kDeviceNotFound);
            return;
        }
        // A refusal on one meter adds its error and the loop goes on to the next, but an exception
        // ends the loop, leaving the remaining meters untouched.
        for (const auto& meter : meters) deleteOn(request, *meter, path.get<std::string>());
    } catch (const std::exception& error) {
        logger().error("delete file error", failureText(error));
        throw;
    }
}

void deleteFileAction::deleteOn(Request& request, Device& meter, const std::string& path) {
    try {
        if (dsc_) dsc_(meter.serial);
        // A name that cannot go into "#D,e" is refused before anything is sent.
        if (!sendableFileName(path)) {
            request.addError(kUnsafeFileName);
            return;
        }
        // Set by the locator below and read after deleteFile returns. A plain false from
        // deleteFile cannot tell a missing file from a refused deletion, so the reason is carried
        // out through this flag.
        bool notFound = false;
        const FolderLocator locateInFreshTree = [&notFound](DeviceFileInterface& device, std::int64_t start,
                                                            const std::string& target) {
            try {
                return meterFolderLocator()(device, start, target);
            } catch (const FileNotFound&) {
                notFound = true;
                // Rethrown so that deleteFile does not go on with a location it does not have.
                throw;
            }
        };
        const bool deleted = meter.connection()->deleteFile(path, locateInFreshTree);
        // Must be tested before the result: otherwise a missing file would be answered with the
        // question about a running measurement.
        if (notFound) {
            request.addError(kFileNotFound);
            return;
        }
        if (!deleted) {
            request.addError("error deleting file, is measurement stopped?");
            return;
        }
        // The file is already gone from the meter here, so a store that fails is only logged and
        // the client still gets the success message. Without a store this step is skipped.
        if (store_) {
            try {
                store_->fileDeletedFromDevice(meter.serial, path);
            } catch (const std::exception& error) {
                logger().error(error.what());
            }
        }
        request.add_to_Response(json{{"Response", {{"message", "File deleted successfully"}}}});
    } catch (const std::exception& error) {
        logger().error("Error delete file", failureText(error));
        throw;
    }
}

}  // namespace orva
