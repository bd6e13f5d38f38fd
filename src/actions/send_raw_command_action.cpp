/*
 * Sends the client's command text to the meters chosen by "devices" and collects one entry for
 * each, in registry order. Parameter faults end the request before a meter is addressed, while a
 * failure on one meter becomes that meter's entry and the loop goes on.
 */
#include "actions/send_raw_command_action.hpp"

#include <exception>
#include <stdexcept>

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "device/device.hpp"

namespace orva {

using json = nlohmann::ordered_json;

sendRawCommandAction::sendRawCommandAction(DeviceListing devices, UpdateReadTime dsc)
    : devices_(std::move(devices)), dsc_(std::move(dsc)) {
    setName("sendRawCommand");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void sendRawCommandAction::execute(Request& request, const ActionExtras&) {
    // A malformed envelope must never command every meter.
    if (request.constructionFailed()) return;
    const json params = paramsOf(request.command());
    const json devices = paramOr(params, "devices");
    const json command = paramOr(params, "command");
    // An absent command is answered as a missing parameter, while a value such as an object with
    // members gets past this test and throws below.
    if (!isTruthy(command)) {
        request.addError(missingParameterText("command"));
        return;
    }
    if (!command.is_string()) throw std::invalid_argument("The \"command\" parameter must be a text");
    const std::string& text = command.get_ref<const std::string&>();

    // Set before the loop, so a selection without meters answers an empty list.
    request.response()["Response"] = json::array();
    for (const auto& device : selectDevices(devices_(), devices)) {
        // The weather station does not speak the meter protocol.
        if (!device.meter) continue;
        json entry;
        try {
            // Inside the try: if the notice throws, this meter gets a failed entry and no command.
            if (dsc_) dsc_(device.serial);
            std::string reply = device.meter->connection()->connectionInterface()->read_singleStr(text);
            entry = json{{"serial", device.serial}, {"response", std::move(reply)}};
        } catch (const std::exception& error) {
            logger().warning("sendRawCommand failed for device", device.serial, failureText(error));
            entry = failedEntry(device.serial, failureText(error));
        }
        request.response()["Response"].push_back(std::move(entry));
    }
}

}  // namespace orva
