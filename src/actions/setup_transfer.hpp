#pragma once
// Writing a setup file to one meter and making it active, as the setup upload and the setup copy
// do it: compatibility check, upload and activation of the setup's name. The meter's measurement
// stays stopped afterwards until something else starts it.

#include <memory>
#include <string>

#include "actions/meter_source.hpp"
#include "device/maker_file.hpp"

namespace orva {

class Device;

inline constexpr const char* kSetupNotCompatible = "The setup file is not compatible with the device";
inline constexpr const char* kSetupNameRefused =
    "The setup name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)";
inline constexpr const char* kSetupTooShort = "The setup file is too short";
inline constexpr const char* kDeviceNotFound = "Device not found";

// Why a setup cannot be sent at all, before any meter is contacted; empty when it can.
std::string setupRefusal(const setupFile& setup);

enum class SetupWriteOutcome { written, incompatible, uploadFailed, applyFailed };

// Writes `setup` to `meter` and activates it; Disconnected and other errors of the meter reach
// the caller. `dsc` is told once the meter is found compatible.
SetupWriteOutcome writeSetupTo(Device& meter, const setupFile& setup, bool overwrite, const UpdateReadTime& dsc);

// The error text of an outcome other than written, naming the meter.
std::string setupWriteFailure(SetupWriteOutcome outcome, const std::string& serial);

}  // namespace orva
