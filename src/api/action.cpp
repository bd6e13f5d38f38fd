/*
 * Decides whether a client may run an action and keeps the actions that can be looked up by name.
 * An action's level and WebSocket flag are held in its FunctionRequirements, and canExecute passes
 * them with the caller's facts to applyTokenRule, the single place of decision. The registry
 * guards its list with one mutex and hands out shared pointers, so an action found stays alive
 * after the lock is released.
 */
#include "api/action.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "core/logger.hpp"

namespace orva {

bool isTrustedLocalAddress(std::string_view clientIp) {
    return clientIp == "127.0.0.1" || clientIp == "127.0.1.1" || clientIp == "192.168.5.1";
}

bool isAccessPointAddress(std::string_view clientIp) { return clientIp.starts_with("192.168.5."); }

bool doesRequireToken(EtokenRequireLevel level, std::string_view clientIp) {
    if (isAccessPointAddress(clientIp)) return level == EtokenRequireLevel::requireOnAccessPoint;
    return level == EtokenRequireLevel::requireOnWifi || level == EtokenRequireLevel::requireOnAccessPoint;
}

ExecDecision applyTokenRule(const TokenRuleInput& in) {
    // Stands first, so that neither a valid token nor a trusted origin lifts the WebSocket
    // restriction.
    if (in.websocketOnly && !in.isWebsocket) return {false, std::string(kWebsocketOnlyMessage)};
    if (in.hasValidToken) return {true, {}};
    if (in.trustedOrigin) return {true, {}};
    if (isTrustedLocalAddress(in.clientIp) && !in.alwaysToken) return {true, {}};
    if (doesRequireToken(in.level, in.clientIp)) return {false, std::string(kInvalidTokenMessage)};
    return {true, {}};
}

ExecDecision FunctionRequirements::canExec(std::string_view ip, bool hastoken, bool isWebsocket, bool trustedOrigin,
                                           bool alwaysToken) const {
    return applyTokenRule({ip, tokenRequireLevel, websocketOnly, hastoken, isWebsocket, trustedOrigin, alwaysToken});
}

bool FunctionRequirements::doesRequireToken(std::string_view ip) const {
    // The qualifier is needed because the member of the same name hides the free function.
    return orva::doesRequireToken(tokenRequireLevel, ip);
}

void Action::setTokenRequire(EtokenRequireLevel level) {
    tokenRequire_ = level;
    // requirements_ holds copies of both settings, so each setter rebuilds it; otherwise
    // canExecute would go on using the old values.
    requirements_ = FunctionRequirements(tokenRequire_, wsOnly_);
}

void Action::setWsOnly(bool wsOnly) {
    wsOnly_ = wsOnly;
    requirements_ = FunctionRequirements(tokenRequire_, wsOnly_);
}

void Action::execute(Request&, const ActionExtras&) {}

ExecDecision Action::canExecute(std::string_view clientIp, bool hasValidToken, bool isWebsocket, bool trustedOrigin,
                                bool alwaysToken) const {
    return requirements_.canExec(clientIp, hasValidToken, isWebsocket, trustedOrigin, alwaysToken);
}

namespace {

std::string className(const Action& action) {
    const char* mangled = typeid(action).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates with malloc, so free is the match. The text is already copied into
    // name, and free accepts the null of a failed call.
    std::free(demangled);
    if (name.starts_with("orva::")) name.erase(0, 6);
    return name;
}

}  // namespace

ActionArray::ActionArray(std::vector<std::shared_ptr<Action>> actions) {
    for (auto& action : actions) append(std::move(action));
}

void ActionArray::append(std::shared_ptr<Action> action) {
    if (!action) throw std::invalid_argument("no action to register");
    // Must come before the move below, which leaves action empty.
    logger().info(LogType::general, "Action", className(*action), "created");
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

// find takes the mutex itself. It is not recursive, so contains and get must not hold it when they
// call find.
bool ActionArray::contains(std::string_view name) const { return find(name) != nullptr; }

std::shared_ptr<Action> ActionArray::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& action : actions_) {
        if (action->name() == name) return action;
    }
    return nullptr;
}

std::shared_ptr<Action> ActionArray::get(std::string_view name) const {
    auto action = find(name);
    if (!action) throw std::out_of_range("Action " + std::string(name) + " not found");
    return action;
}

std::vector<std::string> ActionArray::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& action : actions_) out.push_back(action->name());
    return out;
}

std::size_t ActionArray::size() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

}  // namespace orva
