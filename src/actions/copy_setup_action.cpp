/*
 * Reads the setup of a source meter once and writes that copy to the listed target meters. The
 * entry point turns any std::exception into an error on the request, so the caller sees no throw
 * from the copying. Parameters are checked first, then the source is read and judged, and only
 * then is a target touched. A target that fails adds its own error and the loop goes on, so one
 * request can end with some meters written and several errors.
 */
#include "actions/copy_setup_action.hpp"

#include <exception>
#include <memory>

#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"
#include "device/maker_file.hpp"

namespace orva {

using json = nlohmann::ordered_json;

copySetupAction::copySetupAction(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("copySetup");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void copySetupAction::execute(Request& request, const ActionExtras&) {
    // A malformed envelope must never write to a meter.
    if (request.constructionFailed()) return;
    try {
        copy(request);
    } catch (const std::exception& error) {
        logger().error("copy setup error", failureText(error));
        request.addError("Copying the setup failed: " + failureText(error));
    }
}

void copySetupAction::copy(Request& request) {
    logger().warning("handling copy Setup");
    const json params = paramsOf(request.command());
    const json source = paramOr(params, "sourceDevice");
    const json targets = paramOr(params, "targetDevices");
    const bool overwrite = isTruthy(paramOr(params, "overwrite", false));
    if (!isTruthy(targets)) {
        request.addError(missingParameterText("targetDevices"));
        return;
    }
    if (!isTruthy(source)) {
        request.addError(missingParameterText("device"));
        return;
    }
    if (!targets.is_array()) {
        request.addError("The \"targetDevices\" parameter must be a list of serial numbers");
        return;
    }

    // An unknown source is a source without a setup: answered below like a failed read.
    const auto sources = metersMatching(devices_(), source);
    std::unique_ptr<setupFile> setup;
    // The setup is cleared on every pass, so with several matches the last one decides. A download
    // without bytes or bytes that setupFile rejects leave it empty, and that is answered below.
    for (const auto& meter : sources) {
        if (dsc_) dsc_(meter->serial);
        auto bytes = downloadSetup(*meter->connection());
        setup.reset();
        if (!bytes) continue;
        try {
            setup = std::make_unique<setupFile>(std::move(*bytes));
        } catch (const std::exception&) {
            setup.reset();
        }
    }
    // Both tests are needed: the pointer is null when nothing was read or parsed, and a parsed
    // object can still report itself unusable.
    if (!setup || !*setup) {
        logger().error("Getting source setup failed");
        request.addError("Getting source setup failed");
        return;
    }
    if (auto refusal = setupRefusal(*setup); !refusal.empty()) {
        request.addError(refusal);
        // Returning here keeps a refused setup from reaching any target.
        return;
    }

    // Targets in registry order, each once, the source itself included when listed.
    const auto registry = devices_();
    for (const auto& entry : registry) {
        // The null test comes first because the loop later dereferences entry.meter.
        if (!entry.meter || !entry.isMeter || !serialListed(entry.serial, targets)) continue;
        SetupWriteOutcome outcome;
        try {
            outcome = writeSetupTo(*entry.meter, *setup, overwrite, dsc_);
        } catch (const std::exception& error) {
            logger().warning("copySetup failed for device", entry.serial, failureText(error));
            request.addError("Writing the setup failed on device " + entry.serial + ": " + failureText(error));
            continue;
        }
        if (outcome != SetupWriteOutcome::written) {
            request.addError(setupWriteFailure(outcome, entry.serial));
        }
    }
    std::string missing;
    // Uses the same registry snapshot as the loop above, so a meter that comes or goes meanwhile
    // is not both written and reported missing. Two unmatched targets "12" and 34 are joined as
    // "12, 34": strings go in without quotes, other values as JSON text.
    for (const auto& item : unmatchedDevices(registry, targets)) {
        missing += (missing.empty() ? "" : ", ") + (item.is_string() ? item.get<std::string>() : item.dump());
    }
    if (!missing.empty()) request.addError(std::string(kDeviceNotFound) + ": " + missing);
}

}  // namespace orva
