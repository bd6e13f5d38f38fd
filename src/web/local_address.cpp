/*
 * Finds the machine's outgoing IPv4 address by connecting a datagram socket, which makes the
 * kernel choose a route, and reading the socket's own end back.
 */
#include "web/local_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.hpp"
#include "web/web_settings.hpp"

namespace orva {

std::string primaryLocalAddress(const std::string& routingTarget) {
    const std::string fallback = "127.0.0.1";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        logger().error("Error getting local IP:", std::strerror(errno));
        return fallback;
    }
    // Once the socket is open, a failing step just leaves this value in place, so each path still
    // reaches the close below.
    std::string result = fallback;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    // inet_pton takes only dotted numbers, so a host name as the target ends in the fallback.
    if (::inet_pton(AF_INET, routingTarget.c_str(), &target.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0 &&
            ::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) != nullptr) {
            result = text;
        }
    }
    ::close(fd);
    return result;
}

std::string get_local_address() { return primaryLocalAddress(webDeployment().routingTarget); }

}  // namespace orva
