/*
 * Checks a setup on its own, writes it to a meter and turns the outcome into error text. Each step
 * of the write runs only if the one before it succeeded, so a setup is activated only after a
 * complete upload.
 */
#include "actions/setup_transfer.hpp"

#include "core/logger.hpp"
#include "device/device.hpp"
#include "link/meter_text.hpp"

namespace orva {

std::string setupRefusal(const setupFile& setup) {
    if (!setup.deviceCode()) return kSetupTooShort;
    // Activation sends the name to the meter, so a name unfit for a command is refused beforehand.
    if (!isSafeCommandText(setup.name())) return kSetupNameRefused;
    return {};
}

SetupWriteOutcome writeSetupTo(Device& meter, const setupFile& setup, bool overwrite, const UpdateReadTime& dsc) {
    if (!meter.checkSetupCompatibility(setup.content())) return SetupWriteOutcome::incompatible;
    if (dsc) dsc(meter.serial);
    SetupUploadResult uploaded = meter.writeSetup(setup.content(), overwrite);
    SetupWriteOutcome outcome = SetupWriteOutcome::written;
    // The upload can report incompatibility too, even after the check above passed.
    if (uploaded == SetupUploadResult::incompatible) {
        outcome = SetupWriteOutcome::incompatible;
    } else if (uploaded != SetupUploadResult::uploaded) {
        // Activating the name now could load an older setup of that name.
        outcome = SetupWriteOutcome::uploadFailed;
    } else if (!meter.connection()->applySetup(setup.name())) {
        outcome = SetupWriteOutcome::applyFailed;
    }
    if (outcome != SetupWriteOutcome::written) {
        // The log holds the enum's number: 1 incompatible, 2 uploadFailed, 3 applyFailed.
        logger().warning("setup write on device", meter.serial, "ended with", static_cast<int>(outcome));
    }
    return outcome;
}

std::string setupWriteFailure(SetupWriteOutcome outcome, const std::string& serial) {
    switch (outcome) {
        case SetupWriteOutcome::written:
            return {};
        case SetupWriteOutcome::incompatible:
            return kSetupNotCompatible;
        case SetupWriteOutcome::uploadFailed:
            return "Writing the setup failed on device " + serial;
        case SetupWriteOutcome::applyFailed:
            return "Loading the setup failed on device " + serial;
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace orva
