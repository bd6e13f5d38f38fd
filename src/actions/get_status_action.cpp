/*
 * Asks each selected meter for its status record and collects the records in selection order. The
 * meters are read one after another on the calling thread, so a slow one delays the whole answer;
 * one that throws gets a failed entry and the loop goes on.
 */
#include "actions/get_status_action.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "actions/meter_rendering.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getStatusAction::getStatusAction(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("getStatus");
    setTokenRequire(readingTokenLevel());
}

void getStatusAction::execute(Request& request, const ActionExtras&) {
    request.response()["Response"] = json::array();
    const json params = paramsOf(request.command());
    const auto selected = selectDevices(devices_(), paramOr(params, "devices"));
    for (const auto& device : selected) {
        // The weather station keeps no status record.
        if (!device.meter) continue;
        json record;
        try {
            // Called before the meter is asked, so it has run even when the reading then fails.
            if (dsc_) dsc_(device.serial);
            record = device.meter->get_device_status();
        } catch (const std::exception& error) {
            logger().warning("getStatus failed for device", device.serial, failureText(error));
            record = failedEntry(device.serial, failureText(error));
        }
        request.response()["Response"].push_back(std::move(record));
    }
}

}  // namespace orva
