/*
 * Fetches the setup file from the meters that match the "device" parameter and adds it to the
 * response as text. A missing parameter or an unknown device is reported before any meter is
 * contacted. Later failures do not become entries: the first one ends the loop and leaves as an
 * exception.
 */
#include "actions/get_setup_action.hpp"

#include <exception>
#include <stdexcept>

#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"
#include "device/maker_file.hpp"

namespace orva {

using json = nlohmann::ordered_json;

getSetupAction::getSetupAction(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("getSetup");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getSetupAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling get Setup");
    const json params = paramsOf(request.command());
    const json device = paramOr(params, "device");
    if (!isTruthy(device)) {
        request.addError(missingParameterText("device"));
        return;
    }
    const auto meters = metersMatching(devices_(), device);
    if (meters.empty()) {
        request.addError(kDeviceNotFound);
        return;
    }
    try {
        for (const auto& meter : meters) {
            if (dsc_) dsc_(meter->serial);
            auto file = downloadSetup(*meter->connection());
            // An empty result becomes an exception, so it takes the same path as a transfer that
            // throws: logged, then passed on to the caller.
            if (!file) throw std::runtime_error("Reading the setup from the meter failed");
            // Base64, because a JSON text cannot hold arbitrary bytes.
            request.add_to_Response(json{{"Response", {{"setupfile", base64Encode(*file)}}}});
        }
    } catch (const std::exception& error) {
        logger().error("Get setup error", failureText(error));
        throw;
    }
}

}  // namespace orva
