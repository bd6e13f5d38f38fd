#pragma once
// "login" trades the password for a new login token; "logout" ends the token the request carries.

#include "api/action.hpp"
#include "api/login_throttle.hpp"
#include "api/password_helper.hpp"

namespace orva {

class TokenManager;

class loginAction : public Action {
public:
    loginAction(PasswordHelper passwordHelper, TokenManager& tokens,
                LoginThrottle& throttle = LoginThrottle::instance());
    void execute(Request& request, const ActionExtras& extras) override;

private:
    PasswordHelper passwordHelper_;
    TokenManager& tokens_;
    LoginThrottle& throttle_;
};

class logoutAction : public Action {
public:
    explicit logoutAction(TokenManager& tokens);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    TokenManager& tokens_;
};

}  // namespace orva
