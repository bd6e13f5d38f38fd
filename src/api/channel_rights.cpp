#include "api/channel_rights.hpp"

#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"

namespace orva {

std::string refusedPeriodicRequests(const Json& requests, InterpretInterface& dispatcher,
                                    const PeriodicRequester& requester) {
    auto& tokens = dispatcher.tokens();
    std::string refused;
    for (const auto& element : requests) {
        if (!element.is_object()) continue;
        auto name = element.find("Request");
        if (name == element.end() || !name->is_string()) continue;
        auto action = dispatcher.Actions().find(name->get<std::string>());
        if (!action) continue;
        bool hasToken = requester.hasValidToken;
        if (!hasToken) {
            auto token = element.find("token");
            hasToken = token != element.end() && token->is_string() &&
                       tokens.validate_token(token->get<std::string>());
        }
        auto decision = action->canExecute(requester.clientIp, hasToken, requester.isWebsocket, false,
                                           dispatcher.alwaysToken());
        if (!decision) {
            if (!refused.empty()) refused += ", ";
            refused += "\"" + action->name() + "\" (" + decision.lastExecBlockMessage + ")";
        }
    }
    return refused;
}

}  // namespace orva
