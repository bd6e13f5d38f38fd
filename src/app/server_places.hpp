#pragma once
// How many connections each server takes, so that with everything else the service opens they fit
// within the process's limit on open descriptors: a server whose places outnumber the descriptors
// left fails its accepts and serves nobody.

#include <cstddef>

namespace orva {

struct ServerPlaces {
    std::size_t api = 256;              // the HTTP API's connections
    std::size_t webUi = 256;            // the web UI's, each with its relay to the API
    std::size_t websocketPending = 64;  // WebSocket connections not admitted yet
};

struct ServerPlacesPlan {
    ServerPlaces places;
    // The descriptors the wanted places take, with the rest of the service.
    std::size_t needed = 0;
    bool reduced = false;
};

// The descriptors the service may hold at once with `places`, `openBeside` of them open already.
std::size_t descriptorsNeeded(const ServerPlaces& places, std::size_t openBeside);

// The places that fit in `limit`: the wanted ones when they do, else each shrunk alike (a few stay
// in any case).
ServerPlacesPlan planServerPlaces(std::size_t limit, std::size_t openBeside, const ServerPlaces& wanted = {});

// At start: raises the process's limit toward what the full places need, then plans within it. The
// log says what was done, with a warning in words when the places had to shrink.
ServerPlaces placeServersWithinOpenFileLimit();

}  // namespace orva
