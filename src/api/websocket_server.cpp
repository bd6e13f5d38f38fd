/*
 * Judges a connection's first frame, answers its later messages and keeps channel configurations
 * in step in the store, the broker's tasks and the sender's table. A message with "Request" goes
 * to the interpreter, one with "Requests" configures a channel for the client that sent it. Every
 * channel change runs under configMutex_ and, except for a deletion, ends in storeChannel. The
 * restore of stored channels runs beside live clients and gives way to them through
 * changedSinceStart_.
 */
#include "api/websocket_server.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "api/action.hpp"
#include "api/channel_rights.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/client_json.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "serving/http_body.hpp"

namespace orva {
namespace {

// True for an empty text as well. The unsigned char matters: std::isspace is undefined for the
// negative values a plain char can hold with UTF-8 bytes.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string textMessage(const Json& value) { return dumpClientJson(value); }

}  // namespace

std::size_t OrvaSocket::connectedClientsCount() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size();
}

void OrvaSocket::addClient(const WebsocketClientPtr& client) {
    std::lock_guard lock(clientsMutex_);
    clients_.insert(client);
}

bool OrvaSocket::subscribe(const std::string& channel, const WebsocketClientPtr& client) {
    return wsSender_.subscribe(channel, client);
}

void OrvaSocket::unsubsribeAll(const WebsocketClientPtr& client) { wsSender_.unsubsribeAll(client); }

void OrvaSocket::onClientDisconnect(const WebsocketClientPtr& client) {
    {
        // Released before the subscriptions are dropped, so this lock and the sender's are never
        // held together here.
        std::lock_guard lock(clientsMutex_);
        clients_.erase(client);
    }
    unsubsribeAll(client);
}

bool OrvaSocket::hasChannel(const std::string& channel) const { return wsSender_.hasChannel(channel); }

// The caller holds configMutex_. The order is store, beforeTasks, tasks, table entry; an exception
// at one step keeps the later ones from running.
void OrvaSocket::storeChannel(const Json& cfg, const std::string& channel, bool save,
                              const std::function<void()>& beforeTasks) {
    if (!cfg.is_object()) {
        ChannelBroker::parseChannelConfig(cfg, channel);  // cancels the earlier tasks, then throws
    }
    // Stored before the tasks change: a failed write leaves the channel as it was.
    if (save) store_.setWebsocket(cfg, channel);
    if (beforeTasks) beforeTasks();
    ChannelBroker::parseChannelConfig(cfg, channel);
    // Gives a channel without subscribers an entry too, which deleteChannel requires; existing
    // subscribers stay.
    wsSender_.addChannel(channel);
}

void OrvaSocket::parseChannelConfig(const Json& cfg, const std::string& channel) {
    std::lock_guard lock(configMutex_);
    // Marked before the write, so the restore leaves this channel alone even if storing it fails.
    changedSinceStart_.insert(channel);
    storeChannel(cfg, channel, true, {});
}

void OrvaSocket::restoreStoredChannels(std::stop_token stop) {
    // Each stored channel is judged again: what a channel may hold can have changed since it was
    // stored, and a file written elsewhere may hold anything.
    const Json stored = store_.getWebsocket();
    // Holds the channels restored so far, against which the limits are judged. Once a limit is
    // reached, it is the later names in the iteration that are skipped.
    Json accepted = Json::object();
    std::size_t restored = 0;
    for (auto it = stored.begin(); it != stored.end() && !stop.stop_requested(); ++it) {
        const std::string& name = it.key();
        if (name == kWebsocketConfigVersionKey) continue;
        try {
            std::string problem;
            if (it.value().is_object()) {
                if (auto requests = it.value().find("Requests"); requests != it.value().end()) {
                    if (auto never = neverPeriodicRequests(*requests); !never.empty()) {
                        problem = "it holds requests that never run in a channel: " + never;
                    } else if (auto unknown = unknownPeriodicRequests(*requests, manager()); !unknown.empty()) {
                        problem = "Request not allowed in a channel: " + unknown;
                    }
                }
            }
            // Reached only when the requests raised no problem, so the first problem found is the
            // one logged.
            if (problem.empty()) problem = channelLimitProblem(accepted, name, it.value(), options_.channelLimits);
            if (!problem.empty()) throw std::invalid_argument(problem);
            // Taken for one channel at a time, so clients can change channels between two
            // restores. The check below needs the same lock as the storing: the copy read at the
            // start may be outdated for a name a client has changed or deleted since.
            std::lock_guard lock(configMutex_);
            if (changedSinceStart_.count(name) != 0) continue;
            // Not saved here, as the configuration came from the store; the empty function means
            // nothing runs before the tasks.
            storeChannel(it.value(), name, false, {});
            accepted[name] = it.value();
            ++restored;
        } catch (const std::exception& e) {
            logger().warning("Stored websocket channel", name, "skipped:", e.what());
            // Leaving the try block has released the earlier lock, so taking the mutex again does
            // not deadlock. Tasks left by a half-applied configuration are cleared, but not those
            // of a client that has configured the channel meanwhile.
            std::lock_guard lock(configMutex_);
            if (changedSinceStart_.count(name) == 0) clear_channel_threads(name);
        }
    }
    if (restored > 0) {
        try {
            store_.saveWebsocket();
        } catch (const std::exception& e) {
            // A failed write is only logged, since the restored channels are already running.
            logger().error("save Websocket config failed:", e.what());
        }
    }
    {
        std::lock_guard lock(restoredMutex_);
        // Set under the mutex so that a waiter cannot miss the notification between testing the
        // flag and going to sleep. It is also set when channels were skipped or a stop ended the
        // loop early.
        restored_ = true;
    }
    restoredCv_.notify_all();
}

bool OrvaSocket::waitRestored(std::chrono::milliseconds timeout) {
    std::unique_lock lock(restoredMutex_);
    // The predicate covers spurious wakeups and a restore that finished before the call; a timeout
    // gives false.
    return restoredCv_.wait_for(lock, timeout, [this] { return restored_; });
}

void OrvaSocket::deleteChannel(const std::string& channelToDelete) {
    std::lock_guard lock(configMutex_);
    // Checked before anything changes, so a refused delete leaves subscribers, tasks and file alone.
    if (channelToDelete == kWebsocketConfigVersionKey || !wsSender_.hasChannel(channelToDelete) ||
        !store_.contains(channelToDelete)) {
        throw std::invalid_argument("no channel " + channelToDelete + " to delete");
    }
    // Stored first: a failed write leaves the channel stored, subscribed and running.
    store_.erase(channelToDelete);
    // Keeps a restore still working from its earlier copy of the store from bringing the deleted
    // channel back.
    changedSinceStart_.insert(channelToDelete);
    wsSender_.removeChannel(channelToDelete);
    ChannelBroker::deleteChannel(channelToDelete);
}

void OrvaSocket::sendToChannel(const ChannelMessage& message, const std::string& channel) {
    wsSender_.send(message, channel);
}

void OrvaSocket::sendAll(const Json& msg) {
    std::string text;
    if (msg.is_object()) {
        // The text is built once and shared by all receivers.
        text = textMessage(msg);
    } else if (msg.is_string()) {
        text = msg.get<std::string>();
    } else {
        throw std::invalid_argument(std::string("Wrong websocket send type ") + msg.type_name());
    }
    auto shared = std::make_shared<const ChannelMessage>(ChannelMessage::text(std::move(text)));
    for (const auto& client : wsSender_.allSubscribers()) {
        if (!client->deliver(shared)) {
            logger().error("Error sending message to client: connection " + client->peer() + " is closed");
        }
    }
}

void OrvaSocket::reload_ui() { sendAll(Json{{"Request", "reloadUI"}, {"Status", "ok"}}); }

void OrvaSocket::send_token_invalid() { sendAll(Json{{"Request", "tokenInvalid"}, {"Status", "ok"}}); }

bool OrvaSocket::isFreelyAdmitted(const std::string& clientIp) const {
    if (manager().alwaysToken()) return false;
    // Both tests are "starts with". The dot closing the first prefix makes its third number match
    // as a whole, so 5 matches and 50 does not.
    return clientIp.rfind("192.168.5.", 0) == 0 || clientIp.rfind("127.0.0.1", 0) == 0;
}

// A successful login admits with its new token as the reply, and a valid bare token admits without
// a reply. A refused login or another request ends with neither admission nor reply. Everything
// else, including a login that threw, falls through to the token test and, failing that, gets
// "tokenInvalid".
OrvaSocket::Admission OrvaSocket::judgeFirstFrame(const std::string& message, bool binary,
                                                  const std::string& clientIp) {
    Admission admission;
    if (!binary) {
        Json parsed;
        bool isRequest = false;
        try {
            // Parsed with bounds on depth and memory, because the sender has not logged in yet. A
            // failure is no error here: a bare token need not be JSON.
            parsed = parseOutsideJson(message, kMaxJsonDepth, requestTreeBytes(message.size()));
            isRequest = parsed.is_object() && parsed.contains("Request");
        } catch (const std::exception&) {
        }
        if (isRequest) {
            if (parsed["Request"] != "login") return admission;  // closed without an answer
            try {
                // The login runs as an ordinary client request, judged by the client's address.
                Request login(parsed, clientIp, false);
                manager().interpret_Request(login);
                const Json& response = login.get_response();
                auto outer = response.find("Response");
                if (outer != response.end() && outer->is_object()) {
                    auto token = outer->find("token");
                    // Only a non-empty text counts as a token; an answer without one leaves the
                    // connection unadmitted.
                    if (token != outer->end() && token->is_string() && !token->get<std::string>().empty()) {
                        admission.admitted = true;
                        admission.token = token->get<std::string>();
                        admission.reply = *admission.token;
                    }
                }
                return admission;  // a wrong password closes without an answer
            } catch (const std::exception& e) {
                logger().error("Websocket login failed:", e.what());
            }
        }
    }
    // The whole frame is taken as the token, so surrounding characters would be part of it.
    if (!binary && manager().tokens().validate_token(message)) {
        admission.admitted = true;
        admission.token = message;
        return admission;
    }
    admission.reply = textMessage(Json{{"Request", "tokenInvalid"}, {"Status", "ok"}});
    return admission;
}

std::string OrvaSocket::updatePush() {
    // The service's own push, not a client request: it runs like a channel request.
    Request check(Json{{"Request", "checkUpdate"}}, std::nullopt, true);
    manager().interpret_Request(check);
    return check.get_response_to_send();
}

bool OrvaSocket::tokenStillValid(const std::string& token) { return manager().tokens().validate_token(token); }

bool OrvaSocket::runOnWorker(std::function<void()> job) { return messageWorkers_->post(std::move(job)); }

// Runs on a worker, since interpreting a request may block. Blank and unparsable messages return
// an empty Answer, so the client is sent nothing for them. If a message has both keys, "Request"
// wins over "Requests".
OrvaSocket::Answer OrvaSocket::handleMessage(const std::string& message, bool binary, const WebsocketClientPtr& client,
                                             const ConnectionState& state) {
    (void)binary;  // a binary message is taken as UTF-8 JSON text
    Answer answer;
    if (message.empty() || isBlank(message)) return answer;
    Json parsed;
    try {
        parsed = parseRequestJson(message);
    } catch (const RequestTooLarge& e) {
        // Told in its envelope, as an HTTP client is.
        logger().warning("Websocket request from", state.clientIp, "refused: it would take too much memory once read");
        // This request is never interpreted; it only lends its envelope to the error, under the
        // name the exception kept from the message.
        Request refusal(Json{{"Request", e.requestName()}}, state.clientIp, true);
        refusal.addError(kRequestTooLargeText);
        answer.text = refusal.get_response_to_send();
        return answer;
    } catch (const std::exception& e) {
        logger().error(std::string("Invalid JSON received: ") + e.what());
        return answer;
    }
    logger().info("Received from client: " +
                  clientJsonExcerpt(parsed, ClientTextForm::textsCutAt(200), kLogExcerptLimit));
    if (parsed.is_object() && parsed.contains("Request")) {
        Request request(std::move(parsed), state.clientIp, true);
        request.setAnswerBudget(options_.answerBudget, options_.fileClientStallLimit);
        // Each message is judged like an HTTP request: by the client's address and login state.
        request.setTrustedOrigin(false);
        request.allowStreamedAnswer();
        // The token that admitted the connection goes with each request; a freely admitted
        // connection may have none.
        if (state.token) request.setConnectionToken(*state.token);
        ActionExtras extras;
        // Gives the interpreted action access to the connection it came from.
        extras.websocket = client;
        manager().interpret_Request(request, extras);
        // Exactly one of file and text is filled.
        if (request.isFile()) {
            answer.file = request.takeFileAnswer();
            answer.fileIsText = request.isStreamedJson();
        } else {
            answer.text = request.get_response_to_send();
        }
        return answer;
    }
    if (parsed.is_object() && parsed.contains("Requests")) {
        return configureChannel(std::move(parsed), client, state);
    }
    // Valid JSON with neither key, an array for example, is answered with an error, unlike text
    // that does not parse.
    answer.text = textMessage(Json{{"error", "Wrong message format"}});
    return answer;
}

OrvaSocket::Answer OrvaSocket::configureChannel(Json message, const WebsocketClientPtr& client,
                                                const ConnectionState& state) {
    Answer answer;
    // Stays "main" when the message names no channel.
    Json channelValue = "main";
    if (auto it = message.find("Channel"); it != message.end()) {
        // Copied before the erase destroys the original. The name is removed so that it is not
        // stored with the configuration: {"Channel": "a", "Requests": []} is stored under "a" as
        // {"Requests": []}.
        channelValue = *it;
        message.erase("Channel");
    }
    auto refuse = [&](const std::string& text) {
        // Echoes the channel value as it was sent, even when it is not a text, so the client can
        // match the refusal to its message.
        answer.text = textMessage(Json{{"Channel", channelValue}, {"Status", "error"}, {"StatusMessage", text}});
        return answer;
    };
    // The type is tested first, because get<std::string>() throws on another type. "version" is
    // reserved: the store uses that key for its own entry, and the restore skips it.
    if (!channelValue.is_string() || channelValue.get<std::string>() == kWebsocketConfigVersionKey) {
        return refuse("The channel name must be a text other than \"version\"");
    }
    const std::string channel = channelValue.get<std::string>();
    // A reference into message, which therefore must stay unchanged while it is in use.
    // handleMessage has made sure that the key exists.
    const Json& requests = message["Requests"];
    if (!requests.is_array()) return refuse("The \"Requests\" must be a list");

    auto& tokens = manager().tokens();
    // The token is validated again now, as it may have lapsed since admission; without a token the
    // requester counts as not logged in.
    const PeriodicRequester requester{state.clientIp, state.token && tokens.validate_token(*state.token), true};
    const std::string refused = refusedPeriodicRequests(requests, manager(), requester);
    if (!refused.empty()) return refuse("Request not allowed in a channel: " + refused);

    try {
        // Held from the limit check to the storing, so two clients cannot both pass the check for
        // the last free place.
        std::lock_guard lock(configMutex_);
        const std::string tooMuch =
            channelLimitProblem(store_.getWebsocket(), channel, message, options_.channelLimits);
        if (!tooMuch.empty()) return refuse(tooMuch);
        changedSinceStart_.insert(channel);
        // The function runs after the write and before the tasks. A failed write therefore leaves
        // the client's old subscriptions in place and it gets only the refusal. Leaving all
        // channels first means that a client follows just the channel it configured last.
        storeChannel(message, channel, true, [&] {
            // Subscribed and answered before the tasks start, so the answer comes first and the
            // channel's first tick, which runs at once, already reaches this client.
            unsubsribeAll(client);
            subscribe(channel, client);
            client->deliver(std::make_shared<const ChannelMessage>(ChannelMessage::text(
                textMessage(Json{{"Channel", channel},
                                 {"Status", "ok"},
                                 {"Response", {{"message", "Configuration applied successfully"}}}}))));
        });
    } catch (const std::exception& e) {
        logger().error("Error configuring channel", channel, e.what());
        return refuse(std::string("The configuration was not applied: ") + e.what());
    }
    // Empty on success, because the confirmation has already been delivered above.
    return answer;
}

}  // namespace orva
