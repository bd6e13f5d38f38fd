/*
 * Turns a host and port into socket addresses ready for connect, and prints such an address as
 * text. Without a lookup function the system's resolver gets the name; with one, each text it
 * returns is converted and appended in the order given. An empty result throws, so a returned list
 * holds at least one address.
 */
#include "remote/host_addresses.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orva {

namespace {

struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

void append(const std::string& host, const std::string& port, int socketType, int flags,
            std::vector<HostAddress>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    hints.ai_flags = flags;
    AddressList addresses;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses.list);
    // EAI_SYSTEM only says that a system call failed; the reason is in errno.
    if (rc != 0) throw std::runtime_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        HostAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
}

}  // namespace

std::string HostAddress::text() const {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(get(), length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "an unprintable address";
    return family() == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

std::vector<HostAddress> resolveHost(const std::string& host, const std::string& port, int socketType,
                                     const AddressLookup& lookup) {
    std::vector<HostAddress> addresses;
    if (!lookup) {
        append(host, port, socketType, 0, addresses);
    } else {
        // AI_NUMERICHOST rules out a name query here. One text that is not a numeric address makes
        // append throw, which fails the whole lookup.
        for (const auto& numeric : lookup(host)) append(numeric, port, socketType, AI_NUMERICHOST, addresses);
    }
    if (addresses.empty()) throw std::runtime_error("no address");
    return addresses;
}

}  // namespace orva
