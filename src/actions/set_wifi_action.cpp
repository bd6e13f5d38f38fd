/*
 * Checks the "ssid" and "password" of a Wi-Fi request, then has WifiControl rescan and join the
 * network while the calling thread waits. Falsy values are answered at once as missing parameters,
 * and other unusable ones get a reason from refusal() before WifiControl is touched. Value
 * refusals and failures of the rescan or join share one exit that logs the error and adds it to
 * the request. Success leaves the request without an error.
 */
#include "actions/set_wifi_action.hpp"

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "platform/wifi_control.hpp"

namespace orva {
namespace {

constexpr const char* kConfigError = "Error configuring WiFi: ";
// The longest SSID 802.11 allows.
constexpr std::size_t kMaxSsidBytes = 32;

bool hasControlCharacter(const std::string& text) {
    // unsigned char matters: where char is signed, a UTF-8 byte such as 0xC3 would compare as
    // negative and count as a control character.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Why the values cannot be handed to nmcli; empty when they can.
std::string refusal(const Request::Json& ssid, const Request::Json& key) {
    if (!ssid.is_string()) return "the SSID must be text";
    // get_ref throws on another JSON type, so the is_string test has to stay ahead of it.
    const auto& name = ssid.get_ref<const std::string&>();
    // size() counts bytes, not characters: 16 two-byte letters fill the limit and a 17th is
    // refused.
    if (name.size() > kMaxSsidBytes) return "the SSID is longer than 32 bytes";
    if (hasControlCharacter(name)) return "the SSID holds control characters";
    // front() needs a non-empty name; execute tests the SSID with isTruthy before it calls
    // refusal. A leading "-" could be read as an option.
    if (name.front() == '-') return "the SSID must not start with \"-\"";
    if (!key.is_string()) return "the password must be text";
    if (hasControlCharacter(key.get_ref<const std::string&>())) return "the password holds control characters";
    return {};
}

}  // namespace

setWifiAction::setWifiAction(std::shared_ptr<WifiControl> wifi, Sleep sleep)
    : wifi_(std::move(wifi)), sleep_(std::move(sleep)) {
    setName("setWifi");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setWifiAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling set Wifi");
    const Request::Json params = paramsOf(request.command());
    const Request::Json ssid = paramOr(params, "ssid");
    const Request::Json key = paramOr(params, "password");
    if (!isTruthy(ssid)) {
        request.addError(missingParameterText("ssid"));
        return;
    }
    if (!isTruthy(key)) {
        request.addError(missingParameterText("password"));
        return;
    }
    std::string error;
    if (const std::string why = refusal(ssid, key); !why.empty()) {
        error = kConfigError + why;
    } else {
        const auto& name = ssid.get_ref<const std::string&>();
        logger().info(LogType::general, "ssid: " + name);
        logger().info(LogType::general, "executing script");
        try {
            logger().info(LogType::general, "Rescanning WiFi networks...");
            wifi_->rescan();
            // The pause blocks this request's thread and lies between rescan and connect, so a
            // rescan that throws skips both it and the join.
            sleep_(std::chrono::seconds(5));
            logger().info(LogType::general, "Attempting to connect to " + name + "...");
            wifi_->connect(name, key.get_ref<const std::string&>());
            logger().info(LogType::general, "WiFi connection successful");
            return;
        } catch (const WifiCommandFailed& e) {
            logger().error(std::string("WiFi configuration error: ") + e.what());
            error = std::string("Failed to connect to WiFi network: ") + e.what();
        } catch (const std::exception& e) {
            logger().error(std::string("WiFi configuration error: ") + e.what());
            error = kConfigError + std::string(e.what());
        }
    }
    logger().error("Set Wifi error", error);
    request.addError(error);
}

}  // namespace orva
