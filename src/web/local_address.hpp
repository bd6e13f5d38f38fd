#pragma once
// The machine's primary local IPv4 address, as the route to a public address names it.

#include <string>

namespace orva {

// The source address the system picks for a datagram to port 80 of `routingTarget` (a connected
// datagram socket; nothing is sent). "127.0.0.1" when there is no route or anything fails.
std::string primaryLocalAddress(const std::string& routingTarget);

// primaryLocalAddress of the deployment's routing target.
std::string get_local_address();

}  // namespace orva
