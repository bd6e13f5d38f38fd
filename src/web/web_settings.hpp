#pragma once
// Deployment values of the web UI and the discovery broadcast, fixed at build time.

#include <string>

namespace orva {

struct WebDeployment {
    // HTTPS service whose answer body is the caller's public address.
    std::string publicIpUrl;
    // The gateway's host name on its local network.
    std::string localHostName;
    // A public IPv4 address; the route to it names the primary local address.
    std::string routingTarget;
};

const WebDeployment& webDeployment();

}  // namespace orva
