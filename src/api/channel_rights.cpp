#include "api/channel_rights.hpp"

#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "core/config.hpp"

namespace orva {
namespace {

const std::string* requestNameOf(const Json& element) {
    if (!element.is_object()) return nullptr;
    auto name = element.find("Request");
    if (name == element.end() || !name->is_string()) return nullptr;
    return &name->get_ref<const std::string&>();
}

void appendListed(std::string& list, const std::string& item) {
    if (!list.empty()) list += ", ";
    list += item;
}

}  // namespace

bool isNeverPeriodic(std::string_view requestName) {
    return requestName == "login" || requestName == "logout" || requestName == "setNewPassword";
}

std::string neverPeriodicRequests(const Json& requests) {
    std::string found;
    if (!requests.is_array()) return found;
    for (const auto& element : requests) {
        const auto* name = requestNameOf(element);
        if (name && isNeverPeriodic(*name)) appendListed(found, "\"" + *name + "\"");
    }
    return found;
}

std::string unknownPeriodicRequests(const Json& requests, InterpretInterface& dispatcher) {
    std::string unknown;
    if (!requests.is_array()) return unknown;
    for (const auto& element : requests) {
        const auto* name = requestNameOf(element);
        if (name && !dispatcher.Actions().contains(*name)) appendListed(unknown, "\"" + *name + "\"");
    }
    return unknown;
}

std::string refusedPeriodicRequests(const Json& requests, InterpretInterface& dispatcher,
                                    const PeriodicRequester& requester) {
    auto& tokens = dispatcher.tokens();
    std::string refused;
    for (const auto& element : requests) {
        const auto* name = requestNameOf(element);
        if (!name) continue;
        if (isNeverPeriodic(*name)) {
            appendListed(refused, "\"" + *name + "\" (never runs in a channel)");
            continue;
        }
        auto action = dispatcher.Actions().find(*name);
        if (!action) {
            appendListed(refused, "\"" + *name + "\" (no such request)");
            continue;
        }
        bool hasToken = requester.hasValidToken;
        if (!hasToken) {
            auto token = element.find("token");
            hasToken = token != element.end() && token->is_string() && tokens.validate_token(token->get<std::string>());
        }
        auto decision =
            action->canExecute(requester.clientIp, hasToken, requester.isWebsocket, false, dispatcher.alwaysToken());
        if (!decision) appendListed(refused, "\"" + action->name() + "\" (" + decision.lastExecBlockMessage + ")");
    }
    return refused;
}

std::string channelLimitProblem(const Json& stored, const std::string& channel, const Json& cfg,
                                const ChannelLimits& limits, std::string_view noun) {
    const std::string one(noun);
    const bool isNew = !stored.contains(channel);
    if (isNew && stored.size() >= limits.maxChannels) {
        return "There are " + std::to_string(stored.size()) + " " + one + "s already, the most there may be";
    }
    if (cfg.is_object()) {
        auto requests = cfg.find("Requests");
        if (requests != cfg.end() && requests->is_array() && requests->size() > limits.maxRequestsPerChannel) {
            return "A " + one + " holds at most " + std::to_string(limits.maxRequestsPerChannel) + " requests";
        }
    }
    const std::string perChannel =
        "A " + one + " takes at most " + std::to_string(limits.maxChannelBytes) + " bytes stored";
    // The one-line form is never longer than the stored one: a cheap first look.
    if (cfg.dump().size() > limits.maxChannelBytes) return perChannel;
    const std::size_t channelBytes = settingsFileText(Json{{channel, cfg}}).size();
    if (channelBytes > limits.maxChannelBytes) return perChannel;
    Json all = stored;
    all[channel] = cfg;
    if (settingsFileText(all).size() > limits.maxFileBytes) {
        return "The " + one + "s take at most " + std::to_string(limits.maxFileBytes) + " bytes stored";
    }
    return {};
}

}  // namespace orva
