/*
 * Opens and ends client sessions. Login runs the password check inside the throttle, keyed by the
 * client's address, and hands out a new token only when that attempt succeeds; logout removes the
 * token found in the command itself. Both report a refusal through addError() on the request, and
 * both hold the token manager by reference, so it must outlive them.
 */
#include "actions/login_action.hpp"

#include <optional>

#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/logger.hpp"

namespace orva {

loginAction::loginAction(PasswordHelper passwordHelper, TokenManager& tokens, LoginThrottle& throttle)
    : passwordHelper_(std::move(passwordHelper)), tokens_(tokens), throttle_(throttle) {
    setName("login");
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::execute(Request& request, const ActionExtras&) {
    logger().info(LogType::general, "loginAction execute");
    std::optional<std::string> password;
    const auto& command = request.command();
    const auto params = command.find("Params");
    // An absent password is tried as an empty text, so it takes the same path through the
    // throttle. A present one of another type, such as 123, leaves `password` without a value and
    // fails before the helper is asked.
    if (params == command.end() || !params->contains("password")) {
        password = std::string();
    } else if (const auto& given = (*params)["password"]; given.is_string()) {
        password = given.get<std::string>();
    }
    // A password that is not a text is wrong like any other, and counts as a guess.
    const bool valid = throttle_.attempt(request.clientIp().value_or(""),
                                         [&] { return password && passwordHelper_.isPasswordValid(*password); });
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
    // The tests run left to right: get_ref() throws on a value that is not a text, so is_string()
    // has to come before it.
    const bool removed =
        token != command.end() && token->is_string() && tokens_.removeIfPresent(token->get_ref<const std::string&>());
    if (!removed) request.addError("Token not active");
}

}  // namespace orva
