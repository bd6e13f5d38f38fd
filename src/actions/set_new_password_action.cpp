#include "actions/set_new_password_action.hpp"

#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/logger.hpp"

namespace orva {

namespace {

// A parameter as text; absent gives the empty text, any other type no text at all.
std::optional<std::string> textParam(const Request& request, const char* key) {
    const auto& command = request.command();
    const auto params = command.find("Params");
    if (params == command.end()) return std::string();
    const auto value = params->find(key);
    if (value == params->end()) return std::string();
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

setNewPasswordAction::setNewPasswordAction(PasswordHelper passwordHelper, std::function<void()> announce,
                                           TokenManager& tokens, LoginThrottle& throttle)
    : passwordHelper_(std::move(passwordHelper)), announce_(std::move(announce)), tokens_(tokens), throttle_(throttle) {
    setName("setNewPassword");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setNewPasswordAction::execute(Request& request, const ActionExtras&) {
    logger().info(LogType::general, "setNewPasswordAction execute");
    const auto oldPassword = textParam(request, "oldPassword");
    // The old password is a guess like a login's.
    const bool proven = throttle_.attempt(request.clientIp().value_or(""),
                                          [&] { return oldPassword && passwordHelper_.isPasswordValid(*oldPassword); });
    if (!proven) {
        request.addError("Wrong password");
        return;
    }
    const auto newPassword = textParam(request, "newPassword");
    const auto newPassword2 = textParam(request, "newPassword2");
    if (!newPassword || !newPassword2 || *newPassword != *newPassword2) {
        request.addError("New passwords does not match");
        return;
    }
    if (!PasswordHelper::isValidNewPassword(*newPassword)) {
        request.addError("Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters");
        return;
    }
    logger().info(LogType::general, passwordHelper_.passwordPath(), "passwordPath");
    // Proven again and stored under one lock: a change that came first has made the old password
    // wrong. Throws before anything else changes: a failed save keeps the old password and every
    // login.
    if (!passwordHelper_.changePassword(*oldPassword, *newPassword)) {
        request.addError("Wrong password");
        return;
    }
    tokens_.clear();
    request.add_to_Response(Request::Json{{"token", tokens_.generate_token()}});
    if (announce_) {
        try {
            announce_();
        } catch (...) {
            request.addError("Error sending change password callback");
        }
    }
}

}  // namespace orva
