/*
 * Judges whether a list of periodic requests may run and whether a channel fits the limits on
 * count and stored bytes. The list checks return the offending names as text, the limit checks a
 * reason; an empty string means no objection. Sizes are those of the text the settings file would
 * hold: channelLimitProblem builds that whole text for one change, while StoredChannelTally adds
 * up sizes channel by channel, so a long file is not rebuilt for each.
 */
#include "api/channel_rights.hpp"

#include <optional>

#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "core/config.hpp"

namespace orva {
namespace {

// The pointer aims into the element, so it is valid only while the element lives unchanged; null
// means there is no string under "Request".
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

std::string countProblem(std::size_t count, std::string_view noun) {
    return "There are " + std::to_string(count) + " " + std::string(noun) + "s already, the most there may be";
}
std::string channelBytesProblem(const ChannelLimits& limits, std::string_view noun) {
    return "A " + std::string(noun) + " takes at most " + std::to_string(limits.maxChannelBytes) + " bytes stored";
}
std::string fileBytesProblem(const ChannelLimits& limits, std::string_view noun) {
    return "The " + std::string(noun) + "s take at most " + std::to_string(limits.maxFileBytes) + " bytes stored";
}

// The stored text of `channel` alone, or none past the bound of one channel.
std::optional<std::size_t> channelBytes(const std::string& channel, const Json& cfg, const ChannelLimits& limits) {
    // The one-line form is never longer than the stored one: a cheap first look.
    if (cfg.dump().size() > limits.maxChannelBytes) return std::nullopt;
    // Measured as a file with this one member, so the channel's name and the layout count too.
    const std::size_t bytes = settingsFileText(Json{{channel, cfg}}).size();
    if (bytes > limits.maxChannelBytes) return std::nullopt;
    return bytes;
}

// The file's "{\n" and "\n}" around its members, and the ",\n" between two of them.
constexpr std::size_t kFileFrameBytes = 4;
// This and the frame size mirror the layout settingsFileText produces; if that layout changes,
// they must follow, or the tally drifts from the real size.
constexpr std::size_t kMemberSeparatorBytes = 2;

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
        // Tested before the action table, so these names are refused whatever rights the requester
        // has.
        if (isNeverPeriodic(*name)) {
            appendListed(refused, "\"" + *name + "\" (never runs in a channel)");
            continue;
        }
        auto action = dispatcher.Actions().find(*name);
        if (!action) {
            appendListed(refused, "\"" + *name + "\" (no such request)");
            continue;
        }
        // The requester's own login counts for the whole list; without it, a valid token in an
        // element counts for that element alone.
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
    const bool isNew = !stored.contains(channel);
    // Replacing a channel adds none: with 32 stored and a limit of 32, a new name is refused but
    // an existing one may still change.
    if (isNew && stored.size() >= limits.maxChannels) return countProblem(stored.size(), noun);
    if (cfg.is_object()) {
        auto requests = cfg.find("Requests");
        if (requests != cfg.end() && requests->is_array() && requests->size() > limits.maxRequestsPerChannel) {
            return "A " + std::string(noun) + " holds at most " + std::to_string(limits.maxRequestsPerChannel) +
                   " requests";
        }
    }
    if (!channelBytes(channel, cfg, limits)) return channelBytesProblem(limits, noun);
    Json all = stored;
    // Assigned into a copy, so the old text of a replaced channel no longer counts towards the
    // file's size.
    all[channel] = cfg;
    if (settingsFileText(all).size() > limits.maxFileBytes) return fileBytesProblem(limits, noun);
    return {};
}

StoredChannelTally::StoredChannelTally(const ChannelLimits& limits, std::string_view noun)
    : limits_(limits), noun_(noun) {}

// Only looks; the totals change in take. Names are not remembered, so the channel is counted as an
// additional one.
StoredChannelTally::Judged StoredChannelTally::judge(const std::string& channel, const Json& cfg) const {
    if (full()) return {countProblem(taken_, noun_)};
    const auto bytes = channelBytes(channel, cfg, limits_);
    if (!bytes) return {channelBytesProblem(limits_, noun_)};
    // The members of the file's text stand side by side: each adds its own text alone, less the
    // frame, and a separator.
    const std::size_t fileBytes =
        taken_ == 0 ? *bytes : fileBytes_ + kMemberSeparatorBytes + (*bytes - kFileFrameBytes);
    // For example, a first channel of 104 bytes alone and a second of 54 give 104 + 2 + (54 - 4) =
    // 156.
    if (fileBytes > limits_.maxFileBytes) return {fileBytesProblem(limits_, noun_)};
    return {{}, fileBytes};
}

// fileBytes is the new running total, not an increment, so `judged` must come from a judge call
// made after the last take; an older one would drop the bytes taken since.
void StoredChannelTally::take(const Judged& judged) {
    fileBytes_ = judged.fileBytes;
    ++taken_;
}

}  // namespace orva
