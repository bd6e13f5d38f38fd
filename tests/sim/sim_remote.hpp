#pragma once
// The simulated service's remote servers: "sim-remote.json" beside the executable,
// {"orvanetHost": ..., "orvanetHost2": ..., "orvanetPort": ..., "ntpServers": ["host[:port]", ...]}.
// Without the file the service opens no cloud link and asks no NTP server, so no test reaches
// beyond the loopback. Test code: never installed.

#include <filesystem>
#include <fstream>

#include "app/gateway_services.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"

namespace orva::sim {

inline void applySimRemote(const std::filesystem::path& folder, GatewayOptions& options) {
    options.cloudLink.reset();
    options.timeServers.clear();
    std::ifstream in(folder / "sim-remote.json");
    if (!in) return;
    try {
        const Json remote = Json::parse(in);
        CloudLinkSettings cloud;
        cloud.host = remote.value("orvanetHost", "");
        cloud.host2 = remote.value("orvanetHost2", cloud.host);
        cloud.port = remote.value("orvanetPort", 0);
        if (!cloud.host.empty()) options.cloudLink = cloud;
        options.timeServers = remote.value("ntpServers", std::vector<std::string>{});
    } catch (const std::exception& e) {
        logger().error("sim-remote.json:", e.what());
    }
}

}  // namespace orva::sim
