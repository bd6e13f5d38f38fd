#include "actions/login_action.hpp"

#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/logger.hpp"

namespace orva {

loginAction::loginAction(PasswordHelper passwordHelper, TokenManager& tokens)
    : passwordHelper_(std::move(passwordHelper)), tokens_(tokens) {
    setName("login");
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::execute(Request& request, const ActionExtras&) {
    logger().info(LogType::general, "loginAction execute");
    bool valid = false;
    const auto& command = request.command();
    const auto params = command.find("Params");
    if (params == command.end() || !params->contains("password")) {
        valid = passwordHelper_.isPasswordValid("");
    } else if (const auto& password = (*params)["password"]; password.is_string()) {
        valid = passwordHelper_.isPasswordValid(password.get_ref<const std::string&>());
    }
    logger().info(LogType::general, "loginAction execute bValidPassword:", valid);
    if (!valid) {
        request.addError("Wrong password");
        return;
    }
    request.add_to_Response(
        Request::Json{{"Response", {{"token", tokens_.generate_token()}, {"message", "Login successful"}}}});
}

logoutAction::logoutAction(TokenManager& tokens) : tokens_(tokens) {
    setName("logout");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void logoutAction::execute(Request& request, const ActionExtras&) {
    const auto& command = request.command();
    const auto token = command.find("token");
    const bool removed = token != command.end() && token->is_string() &&
                         tokens_.removeIfPresent(token->get_ref<const std::string&>());
    if (!removed) request.addError("Token not active");
}

}  // namespace orva
