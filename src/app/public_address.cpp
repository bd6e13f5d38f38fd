/*
 * Fetches the text behind a URL, trims it and returns it only when inet_pton accepts it; a failed
 * request or any other text ends in a log line and an empty result.
 */
#include "app/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/logger.hpp"
#include "remote/https_client.hpp"

namespace orva {

bool isIpAddress(const std::string& text) {
    // Sized for IPv6, the larger form; only the return codes are used.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::optional<std::string> lookupPublicAddress(const HttpsClient& client, const std::string& url,
                                               std::chrono::milliseconds timeout) {
    try {
        const std::string body = client.getText(url, timeout).body;
        const auto first = body.find_first_not_of(" \t\r\n");
        const auto last = body.find_last_not_of(" \t\r\n");
        // A blank body has no first position, and substr would throw on npos, so it becomes "" and
        // fails the check below.
        const std::string address = first == std::string::npos ? "" : body.substr(first, last - first + 1);
        if (isIpAddress(address)) return address;
        logger().error("Error getting IP", "the echo service answered no address");
    } catch (const std::exception& e) {
        logger().error("Error getting IP", e);
    }
    return std::nullopt;
}

}  // namespace orva
