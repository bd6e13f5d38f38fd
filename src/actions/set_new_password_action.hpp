#pragma once
// "setNewPassword": proves the current password, checks the new one, stores it, ends every
// login and hands the caller a fresh token. The proof and the store are one step, so of changes
// made at once only one succeeds.

#include <functional>

#include "api/action.hpp"
#include "api/login_throttle.hpp"
#include "api/password_helper.hpp"

namespace orva {

class TokenManager;

class setNewPasswordAction : public Action {
public:
    // `announce` tells the rest of the service that the password changed (the NEW_PASSWORD
    // event); it may be empty.
    setNewPasswordAction(PasswordHelper passwordHelper, std::function<void()> announce, TokenManager& tokens,
                         LoginThrottle& throttle = LoginThrottle::instance());
    void execute(Request& request, const ActionExtras& extras) override;

private:
    PasswordHelper passwordHelper_;
    std::function<void()> announce_;
    TokenManager& tokens_;
    LoginThrottle& throttle_;
};

}  // namespace orva
