#pragma once
// What a periodic request list (a WebSocket channel, an MQTT topic) may hold. Such a list re-runs
// its requests later without a client behind them, so it may hold only what the client that
// configures it may run itself, now.

#include <string>

#include "core/json.hpp"

namespace orva {

class InterpretInterface;

struct PeriodicRequester {
    std::string clientIp;
    bool hasValidToken = false;  // the client's own login; an element's "token" counts for it too
    bool isWebsocket = false;
};

// The refused elements of `requests` as `"name" (reason)`, joined by ", "; empty when every
// element may run. Elements that are not requests of a known action are not judged here.
std::string refusedPeriodicRequests(const Json& requests, InterpretInterface& dispatcher,
                                    const PeriodicRequester& requester);

}  // namespace orva
