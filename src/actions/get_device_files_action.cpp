/*
 * Answers with one entry per selected meter, holding that meter's file list or folder tree. The
 * parameters are checked and the file filter is built once; then the meters are read in turn, each
 * over its own connection, and an exception while reading one becomes its failed entry while the
 * others go on. The entries gather in a local array that becomes the response only after the loop.
 */
#include "actions/get_device_files_action.hpp"

#include <exception>
#include <stdexcept>

#include "actions/file_request_support.hpp"
#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"
#include "files/file_filter.hpp"
#include "files/folder_parser.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

std::string textParam(const json& params, const char* key, const char* fallback) {
    // The fallback is itself a text, so the throw is met only when the client sent another JSON
    // type, such as the number 5 for "startDate".
    const json value = paramOr(params, key, fallback);
    if (!value.is_string()) throw std::invalid_argument(std::string("The \"") + key + "\" parameter must be a text");
    return value.get<std::string>();
}

std::vector<std::string> typesParam(const json& params) {
    const json value = paramOr(params, "types", json::array());
    if (!value.is_array()) throw std::invalid_argument("The \"types\" parameter must be a list of texts");
    std::vector<std::string> types;
    // One wrong element rejects the whole list: ["a", 5] throws, and "a" is not used alone.
    for (const auto& type : value) {
        if (!type.is_string()) throw std::invalid_argument("The \"types\" parameter must be a list of texts");
        types.push_back(type.get<std::string>());
    }
    return types;
}

}  // namespace

GetDeviceFiles::GetDeviceFiles(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("getFileList");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void GetDeviceFiles::execute(Request& request, const ActionExtras&) {
    const json params = paramsOf(request.command());
    const json mode = paramOr(params, "mode", "flat");
    // Built before any meter is touched: a filter that cannot be built fails the whole request.
    const FileFilter filter(typesParam(params), textParam(params, "startDate", FileFilter::kDefaultStart),
                            textParam(params, "endDate", FileFilter::kDefaultEnd));
    json result = json::array();
    for (const auto& device : selectDevices(devices_(), paramOr(params, "devices"))) {
        // Only meters keep files; the weather station has no file system.
        if (!device.meter) continue;
        try {
            // Inside the try, so an exception from this callback also costs only this one meter
            // its list.
            if (dsc_) dsc_(device.serial);
            auto& connection = *device.meter->connection();
            FolderParser reader(workingFolderAddress(connection), connection);
            json files;
            // A mode that is not a text, such as 1, equals neither name and ends in the last
            // branch.
            if (mode == "flat") {
                files = reader.FolderFlatAsJson(filter);
            } else if (mode == "tree") {
                files = reader.FolderTreeAsJson(filter);
            } else {
                request.addError("mode invalid");
                // Skips the push below: a meter that gets this far with an unknown mode adds the
                // error and no entry.
                continue;
            }
            result.push_back(json{
                {"serial", device.meter->serial}, {"type", device.meter->info().name}, {"files", std::move(files)}});
        } catch (const std::exception& error) {
            logger().warning("getFileList failed for device", device.serial, failureText(error));
            result.push_back(failedEntry(device.serial, failureText(error)));
        }
    }
    request.response()["Response"] = std::move(result);
}

}  // namespace orva
