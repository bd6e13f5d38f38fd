/*
 * Answers the WebSocket requests that list, join and delete channels, and starts the server they
 * belong to. start_websocket_server hands the socket a callback that appends the three actions to
 * its dispatcher. Subscribing and deleting read the channel name through channelParameter and stop
 * when it is missing. The actions work on one OrvaSocket and its channel store.
 */
#include "actions/channel_actions.hpp"

#include <memory>
#include <stdexcept>

#include "actions/meter_params.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/websocket_server.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"

namespace orva {
namespace {

constexpr const char* kChannelParam = "channel";

// The "channel" parameter: nothing when it counts as missing (the error is recorded). Lists and
// objects cannot name a channel and fail the request; other non-texts name no channel.
std::optional<Json> channelParameter(Request& request) {
    // An absent parameter reads as "", so it takes the same path as an empty text.
    Json value = paramOr(paramsOf(request.command()), kChannelParam, "");
    if (!isTruthy(value)) {
        request.addError(missingParameterText(kChannelParam));
        return std::nullopt;
    }
    if (value.is_array() || value.is_object()) throw std::invalid_argument("the channel name is not a text");
    return value;
}

}  // namespace

wsChannelList::wsChannelList(WebsocketChannelStore& store) : store_(store) {
    setName("getChannelList");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void wsChannelList::execute(Request& request, const ActionExtras&) {
    Json list = Json::array();
    Json channels = store_.getWebsocket();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        // Secrets are masked before the entry joins the answer. The name is written afterwards, so
        // the store's key wins over a member called "Channel"; an entry that is no object is
        // listed by name alone.
        Json entry = it.value().is_object() ? maskSecrets(it.value()) : Json::object();
        entry["Channel"] = it.key();
        list.push_back(std::move(entry));
    }
    request.add_to_Response(Json{{"Response", std::move(list)}});
}

subscribeWS::subscribeWS(OrvaSocket& orvaSocket) : orvaSocket_(orvaSocket) {
    setName("subscribeChannel");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void subscribeWS::execute(Request& request, const ActionExtras& extras) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a missing
    // and an empty client end in the same error.
    const auto* client = std::any_cast<WebsocketClientPtr>(&extras.websocket);
    if (client == nullptr || !*client) throw std::runtime_error("no websocket in WS only action");
    auto value = channelParameter(request);
    if (!value) return;
    std::string channel = value->is_string() ? value->get<std::string>() : std::string();
    // A value such as 5 or an unknown name is recorded as an error, yet the client still joins
    // "main".
    if (!value->is_string() || !orvaSocket_.hasChannel(channel)) {
        request.addError("The channel doesn't exist. Subscribing to the 'main' channel.");
        channel = "main";
    }
    // Runs after the name is settled: a request without a channel has returned by now and keeps
    // its subscriptions.
    orvaSocket_.unsubsribeAll(*client);
    orvaSocket_.subscribe(channel, *client);
}

deleteWSChannel::deleteWSChannel(OrvaSocket& orvaSocket) : orvaSocket_(orvaSocket) {
    setName("deleteChannel");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void deleteWSChannel::execute(Request& request, const ActionExtras&) {
    auto value = channelParameter(request);
    if (!value) return;
    // Unlike subscribing, there is no fallback to "main": an unknown name ends the request with an
    // error.
    if (!value->is_string() || !orvaSocket_.store().contains(value->get<std::string>())) {
        request.addError("Error delete channel");
        return;
    }
    orvaSocket_.deleteChannel(value->get<std::string>());
    request.add_to_Response(Json{{"Response", {{"message", "The channel has been deleted successfully"}}}});
}

void registerChannelActions(InterpretInterface& dispatcher, OrvaSocket& orvaSocket) {
    dispatcher.Actions().append(std::make_shared<subscribeWS>(orvaSocket));
    dispatcher.Actions().append(std::make_shared<wsChannelList>(orvaSocket.store()));
    dispatcher.Actions().append(std::make_shared<deleteWSChannel>(orvaSocket));
}

void start_websocket_server(unsigned short port, OrvaSocket& orvaSocket) {
    // A port taken meanwhile or an unreadable certificate costs the WebSocket side only: the
    // HTTP API and the meters go on.
    try {
        // The callback refers to the caller's socket, which must therefore live as long as the
        // callback may run.
        orvaSocket.start(port, [&orvaSocket] { registerChannelActions(orvaSocket.manager(), orvaSocket); });
    } catch (const std::exception& e) {
        // The caller gets no result; a failed start shows in the log only.
        logger().error("WebSocket server not started:", e.what());
    }
}

}  // namespace orva
