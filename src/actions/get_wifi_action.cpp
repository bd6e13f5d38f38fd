/*
 * Looks up the active network, then its key, and answers with both or with two empty texts.
 */
#include "actions/get_wifi_action.hpp"

#include "api/request.hpp"
#include "core/logger.hpp"
#include "platform/wifi_control.hpp"

namespace orva {

getWifiAction::getWifiAction(std::shared_ptr<WifiControl> wifi) : wifi_(std::move(wifi)) {
    setName("getWifi");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getWifiAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling get Wifi");
    Request::Json answer{{"ssid", ""}, {"password", ""}};
    try {
        const std::string ssid = wifi_->activeSsid();
        if (!ssid.empty()) {
            // An exception here leaves the name empty too, since the answer is replaced only once
            // both values are at hand.
            const std::string key = wifi_->storedKey(ssid);
            answer = Request::Json{{"ssid", ssid}, {"password", key}};
        }
    } catch (const std::exception& e) {
        logger().error("Get Wifi error", e);
    }
    request.response()["Response"] = answer;
}

}  // namespace orva
