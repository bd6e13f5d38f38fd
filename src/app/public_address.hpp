#pragma once
// The gateway's public internet address from an HTTPS echo service, for the web UI's main page.

#include <chrono>
#include <optional>
#include <string>

namespace orva {

class HttpsClient;

// Whether `text` is an IPv4 or IPv6 address as text.
bool isIpAddress(const std::string& text);

// The echo service's answer when it is an address (blanks and line ends around it dropped); none,
// logged as "Error getting IP", on a failure, a time-out or an answer that is no address.
std::optional<std::string> lookupPublicAddress(const HttpsClient& client, const std::string& url,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace orva
