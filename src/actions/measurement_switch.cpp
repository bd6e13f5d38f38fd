/*
 * Sends one command, start or stop, to the selected meters and gathers what went wrong. The
 * direction is fixed at construction, and the device list is taken once per request, so the
 * selection and the search for unmatched items see the same snapshot. A meter that refuses or
 * throws does not keep the later ones from being commanded; the errors go onto the request after
 * the loop.
 */
#include "actions/measurement_switch.hpp"

#include <exception>

#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

MeasurementSwitchAction::MeasurementSwitchAction(std::string name, bool turnOn, DeviceListing devices,
                                                 UpdateReadTime dsc)
    : turnOn_(turnOn), devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName(std::move(name));
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void MeasurementSwitchAction::execute(Request& request, const ActionExtras&) {
    // A malformed envelope must never command every meter.
    if (request.constructionFailed()) return;
    const json params = paramsOf(request.command());
    const json devices = paramOr(params, "devices");
    const auto registry = devices_();
    // An absent or empty "devices" selects the whole registry. A value such as "123" that is no
    // list throws here, before a meter has been commanded.
    const auto selected = selectDevices(registry, devices);

    std::vector<std::string> missing;
    for (const auto& item : unmatchedDevices(registry, devices)) {
        missing.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    std::vector<std::string> failed;
    for (const auto& device : selected) {
        // Weather stations come along when the whole registry is selected, and they have no meter
        // to command.
        if (!device.meter) continue;
        try {
            // An exception from this optional callback counts as the device's failure too, and the
            // command is then not sent.
            if (dsc_) dsc_(device.serial);
            if (!device.meter->connection()->set_measurement_active(turnOn_)) failed.push_back(device.serial);
        } catch (const std::exception& error) {
            logger().warning(name(), "failed for device", device.serial, failureText(error));
            failed.push_back(device.serial);
        }
    }
    if (!missing.empty()) request.addError(std::string(kDeviceNotFound) + ": " + joined(missing));
    if (!failed.empty()) {
        request.addError(std::string(turnOn_ ? "Starting" : "Stopping") + " the measurement failed on device " +
                         joined(failed));
    }
}

}  // namespace orva
