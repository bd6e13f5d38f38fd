/*
 * Decodes one setup file and writes it to each meter that "device" matches. The parameters and the
 * file are checked before the first write, so a fault there leaves the meters untouched. After
 * that each meter stands alone: its failure is added to the request's errors and the loop goes on.
 */
#include "actions/set_setup_action.hpp"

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

setSetupAction::setSetupAction(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("setSetup");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setSetupAction::execute(Request& request, const ActionExtras&) {
    // A malformed envelope must never write to a meter.
    if (request.constructionFailed()) return;
    logger().warning("handling set Setup");
    const json params = paramsOf(request.command());
    const json device = paramOr(params, "device");
    const bool overwrite = isTruthy(paramOr(params, "overwrite", false));
    const json file = paramOr(params, "file");
    // Checked before "device", so a request that lacks both is told about the file.
    if (!isTruthy(file)) {
        request.addError(missingParameterText("file"));
        return;
    }
    if (!file.is_string()) throw std::invalid_argument("The \"file\" parameter must be base64 text");
    const setupFile setup(base64Decode(file.get_ref<const std::string&>()));
    if (!isTruthy(device)) {
        request.addError(missingParameterText("device"));
        return;
    }
    if (auto refusal = setupRefusal(setup); !refusal.empty()) {
        request.addError(refusal);
        return;
    }
    // The shared pointers keep these meters alive through the writes, even if the registry drops
    // one meanwhile.
    const auto meters = metersMatching(devices_(), device);
    if (meters.empty()) {
        request.addError(kDeviceNotFound);
        return;
    }
    for (const auto& meter : meters) {
        SetupWriteOutcome outcome;
        try {
            outcome = writeSetupTo(*meter, setup, overwrite, dsc_);
        } catch (const std::exception& error) {
            logger().warning("setSetup failed for device", meter->serial, failureText(error));
            request.addError("Writing the setup failed on device " + meter->serial + ": " + failureText(error));
            // After a throw outcome holds no result of this meter, so the test below must be
            // skipped.
            continue;
        }
        // A write can also fail without throwing. Only written adds no error, so one reply may
        // name several failed meters while others took the setup.
        if (outcome != SetupWriteOutcome::written) {
            request.addError(setupWriteFailure(outcome, meter->serial));
        }
    }
}

}  // namespace orva
