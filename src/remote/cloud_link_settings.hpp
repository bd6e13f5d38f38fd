#pragma once
// Where a meter's cloud link connects and how long each of its steps may take. The defaults are
// the build values; tests shrink the times and point the hosts at loopback servers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "remote/host_addresses.hpp"

namespace orva {

struct CloudLinkSettings {
    std::string host;   // empty: OrvaNetHOST()
    std::string host2;  // for the models whose row names the second host; empty: OrvaNetHOST2()
    int port = 0;       // 0: OrvaNetPORT
    // The service's own authority, read anew at every attempt; empty: "stationsCA.crt" in the
    // assets folder.
    std::filesystem::path caFile;

    std::chrono::milliseconds connectTimeout{10000};  // for each resolved address
    std::chrono::milliseconds ioTimeout{45000};       // handshake, each receive and send, a payload
    std::chrono::milliseconds meterTimeout{15000};    // a relayed command's reply
    std::chrono::milliseconds firstDelay{5000};
    std::chrono::milliseconds maxDelay{60000};
    // A connection that lasted less is a failed attempt for the back-off.
    std::chrono::milliseconds healthyConnection{30000};
    // How long a closed link's owner waits for its thread.
    std::chrono::milliseconds closeWait{2000};

    // The host's addresses; none: the system's resolver.
    AddressLookup addressLookup;
    // Replaces the back-off wait; none: a wait that close() ends at once.
    std::function<void(std::chrono::milliseconds)> sleeper;

    // The same values with every empty field filled from the build.
    CloudLinkSettings resolved() const;
    // The host of a meter's type code.
    const std::string& hostFor(const std::string& type) const;
};

}  // namespace orva
