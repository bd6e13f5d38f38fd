#include "app/server_places.hpp"

#include <algorithm>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/open_files.hpp"

namespace orva {

namespace {

// Beside the servers' places: log files, databases, meters, cloud and broker links, store files
// being read, the WebSocket clients and their file answers.
constexpr std::size_t kOtherDescriptors = 64 + 2 * static_cast<std::size_t>(webSocketMaxClients);

// The fewest places a server keeps, whatever the limit.
constexpr ServerPlaces kFewestPlaces{16, 8, 8};

// What the places themselves take: each API connection, and a file for three eighths of them (its
// file answers); each web UI connection and its relay to the API; each waiting WebSocket login.
std::size_t placeDescriptors(const ServerPlaces& places) {
    return places.api + places.api * 3 / 8 + 2 * places.webUi + places.websocketPending;
}

std::size_t scaled(std::size_t wanted, std::size_t room, std::size_t need, std::size_t fewest) {
    return std::clamp<std::size_t>(wanted * room / need, std::min(fewest, wanted), wanted);
}

}  // namespace

std::size_t descriptorsNeeded(const ServerPlaces& places, std::size_t openBeside) {
    return openBeside + kOtherDescriptors + placeDescriptors(places);
}

ServerPlacesPlan planServerPlaces(std::size_t limit, std::size_t openBeside, const ServerPlaces& wanted) {
    ServerPlacesPlan plan;
    plan.places = wanted;
    plan.needed = descriptorsNeeded(wanted, openBeside);
    if (limit >= plan.needed) return plan;
    const std::size_t reserved = openBeside + kOtherDescriptors;
    const std::size_t room = limit > reserved ? limit - reserved : 0;
    const std::size_t need = std::max<std::size_t>(placeDescriptors(wanted), 1);
    auto& p = plan.places;
    p.api = scaled(wanted.api, room, need, kFewestPlaces.api);
    p.webUi = scaled(wanted.webUi, room, need, kFewestPlaces.webUi);
    p.websocketPending = scaled(wanted.websocketPending, room, need, kFewestPlaces.websocketPending);
    // The fewest that each keeps may take room from the others.
    while (placeDescriptors(p) > room && (p.api > kFewestPlaces.api || p.webUi > kFewestPlaces.webUi)) {
        if (p.api > kFewestPlaces.api) --p.api;
        if (p.webUi > kFewestPlaces.webUi) --p.webUi;
    }
    plan.reduced = true;
    return plan;
}

ServerPlaces placeServersWithinOpenFileLimit() {
    const std::size_t open = openDescriptorCount();
    const std::size_t wanted = descriptorsNeeded(ServerPlaces{}, open);
    const OpenFileLimit before = openFileLimit();
    const OpenFileLimit limit = raiseOpenFileLimit(wanted);
    if (limit.soft > before.soft) {
        logger().info("Open-file limit raised from", before.soft, "to", limit.soft, "for the servers' connections");
    }
    const auto plan = planServerPlaces(limit.soft, open);
    if (plan.reduced) {
        const auto& p = plan.places;
        logger().warning("The open-file limit of", limit.soft, "is below the", plan.needed,
                         "descriptors the servers' connections need: the HTTP API takes", p.api,
                         "connections, the web UI", p.webUi, "and the WebSocket server", p.websocketPending,
                         "waiting logins. Raise the service's limit (LimitNOFILE in its systemd unit, or ulimit -n) to",
                         plan.needed, "to serve as many clients as it is made for.");
    }
    return plan.places;
}

}  // namespace orva
