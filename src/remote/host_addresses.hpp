#pragma once
// The addresses a server's host name stands for, in the order to try them: a link that cannot
// reach one (an IPv6 route that drops packets, say) goes on to the next.

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace orva {

struct HostAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // "192.0.2.1:8006", "[2001:db8::1]:8006"
    std::string text() const;
};

// The numeric addresses of a host, in the order to try; tests name them where the service asks
// the system's resolver.
using AddressLookup = std::function<std::vector<std::string>(const std::string& host)>;

// Every address of `host` on `port` for sockets of `socketType`; fails with the resolver's text.
std::vector<HostAddress> resolveHost(const std::string& host, const std::string& port, int socketType,
                                     const AddressLookup& lookup = {});

}  // namespace orva
