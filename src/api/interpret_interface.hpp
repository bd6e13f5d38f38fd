#pragma once
// The one dispatcher: finds a request's action by name, applies its token rule, runs it on the
// caller's thread, records failures in the request, finishes the response and logs the exchange
// without secrets. It holds no lock across a dispatch.

#include <memory>
#include <string>
#include <vector>

#include "api/action.hpp"

namespace orva {

class Request;
class TokenManager;

struct DispatcherOptions {
    // Build parameter: true makes every client log in, also the local ones.
    bool alwaysToken = true;
    // The token table to judge tokens by; null means the process-wide one.
    TokenManager* tokens = nullptr;
};

class InterpretInterface {
public:
    // `actions` in registration order (the action table, see actions/action_table.hpp).
    explicit InterpretInterface(std::vector<std::shared_ptr<Action>> actions, DispatcherOptions options = {});
    InterpretInterface(const InterpretInterface&) = delete;
    InterpretInterface& operator=(const InterpretInterface&) = delete;

    // Open to later registrations (WebSocket and MQTT requests).
    ActionArray& Actions() { return actions_; }
    const ActionArray& Actions() const { return actions_; }
    bool alwaysToken() const { return options_.alwaysToken; }
    TokenManager& tokens() const;

    // Dispatches `request` and returns it, finished. Nothing raised by the lookup, the token rule
    // or the action reaches the caller.
    Request& interpret_Request(Request& request, const ActionExtras& extras = {});

private:
    ActionArray actions_;
    DispatcherOptions options_;
};

}  // namespace orva
