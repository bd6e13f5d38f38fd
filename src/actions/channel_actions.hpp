#pragma once
// The WebSocket-only channel requests: "getChannelList", "subscribeChannel" and "deleteChannel",
// registered by the WebSocket server when it starts.

#include "api/action.hpp"

namespace orva {

class InterpretInterface;
class OrvaSocket;
class WebsocketChannelStore;

class wsChannelList : public Action {
public:
    explicit wsChannelList(WebsocketChannelStore& store);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    WebsocketChannelStore& store_;
};

class subscribeWS : public Action {
public:
    explicit subscribeWS(OrvaSocket& orvaSocket);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    OrvaSocket& orvaSocket_;
};

class deleteWSChannel : public Action {
public:
    explicit deleteWSChannel(OrvaSocket& orvaSocket);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    OrvaSocket& orvaSocket_;
};

// Appends "subscribeChannel", "getChannelList" and "deleteChannel" to the dispatcher.
void registerChannelActions(InterpretInterface& dispatcher, OrvaSocket& orvaSocket);

// The WebSocket server's start: restores the stored channels, registers the channel requests and
// opens the listener on `port` (0: any free port). When the listener cannot be opened the error
// is logged and the service runs on without a WebSocket server.
void start_websocket_server(unsigned short port, OrvaSocket& orvaSocket);

}  // namespace orva
