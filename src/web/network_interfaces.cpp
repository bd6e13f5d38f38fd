/*
 * Collects the machine's IPv4 addresses with their broadcast addresses. SystemAddressSource works
 * in three stages: the interface lister, the host name resolver when the lister returns no list,
 * and the primary address when either of them throws. The distinction between "no list" and an
 * exception therefore decides which fallback runs. Lister, resolver and primary address are passed
 * in, and systemAddressSource wires the real ones.
 */
#include "web/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "web/local_address.hpp"
#include "web/web_settings.hpp"

namespace orva {
namespace {

std::optional<std::string> ipv4Text(const sockaddr* address) {
    // The family is checked before the cast, since a sockaddr_in is only behind an AF_INET
    // address; null is accepted because callers pass system pointers unchecked.
    if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::string orNone(const std::optional<std::string>& value) { return value.value_or("None"); }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::optional<std::vector<InterfaceEntry>> SystemInterfaceLister::list() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
        // ENOSYS alone means that the system has no such call and leads to the host name fallback;
        // other errors are thrown and lead to the primary address.
        if (errno == ENOSYS) return std::nullopt;
        throw std::runtime_error(std::string("getifaddrs: ") + std::strerror(errno));
    }
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* at = head; at != nullptr; at = at->ifa_next) {
        // getifaddrs gives one entry per address, so an interface with two IPv4 addresses yields
        // two entries, and one without an address has a null ifa_addr.
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        InterfaceEntry entry;
        entry.name = at->ifa_name ? at->ifa_name : "";
        entry.address = ipv4Text(at->ifa_addr);
        // On a point-to-point link the same storage holds the peer's address, so it may be read as
        // a broadcast address only with this flag set.
        if ((at->ifa_flags & IFF_BROADCAST) != 0) entry.broadcast = ipv4Text(at->ifa_broadaddr);
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(head);
    return entries;
}

std::vector<std::string> resolveOwnHostName() {
    char name[256] = {};
    // One byte less than the buffer keeps the last one zero, so the name stays terminated even if
    // it was cut off.
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error(std::strerror(errno));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type; the hint
    // avoids such repeats.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(name, nullptr, &hints, &found); rc != 0) {
        throw std::runtime_error(std::string("host name lookup: ") + ::gai_strerror(rc));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (auto text = ipv4Text(at->ai_addr)) addresses.push_back(*text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::string recordsText(const std::vector<InterfaceRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (i) out += ", ";
        out += "(" + quoted(r.interface) + ", " + quoted(r.address) + ", " +
               (r.broadcast ? quoted(*r.broadcast) : std::string("None")) + ")";
    }
    return out + "]";
}

SystemAddressSource::SystemAddressSource(std::shared_ptr<InterfaceLister> lister, HostAddressResolver resolver,
                                         std::function<std::string()> primaryAddress)
    : lister_(std::move(lister)), resolver_(std::move(resolver)), primaryAddress_(std::move(primaryAddress)) {}

std::string SystemAddressSource::localIp() { return primaryAddress_(); }

std::vector<InterfaceRecord> SystemAddressSource::allLocalIps() {
    std::vector<InterfaceRecord> records;
    try {
        auto entries = lister_->list();
        // An empty list still counts as a list: the result is then empty and the host name is not
        // asked.
        if (entries) {
            logger().info("Reading the addresses from the system's interface list");
            for (const auto& entry : *entries) {
                if (entry.error) {
                    logger().warning("Error processing interface " + entry.name + ": " + *entry.error);
                    continue;
                }
                logger().info("Found interface " + entry.name + ": " + orNone(entry.address) +
                              " (broadcast: " + orNone(entry.broadcast) + ")");
                if (!entry.address) continue;
                if (entry.address->starts_with("127.")) {
                    logger().info("Skipping loopback interface " + entry.name + ": " + *entry.address);
                    continue;
                }
                records.push_back({entry.name, *entry.address, entry.broadcast});
            }
        } else {
            logger().warning("The system's interface list is not available; using the host name's addresses");
            const auto addresses = resolver_();
            logger().info("Host name addresses:", quotedList(addresses));
            for (const auto& address : addresses) {
                if (address.starts_with("127.")) continue;
                const auto lastDot = address.rfind('.');
                records.push_back({"unknown", address, address.substr(0, lastDot) + ".255"});
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error getting all local IPs: ") + e.what());
        const std::string primary = localIp();
        // The loopback address is what localIp gives when it found none, so it is not recorded and
        // the result can be empty.
        if (primary != "127.0.0.1") records.push_back({"primary", primary, std::nullopt});
    }
    logger().info("Total interfaces detected: " + std::to_string(records.size()));
    return records;
}

std::shared_ptr<LocalAddressSource> systemAddressSource() {
    return std::make_shared<SystemAddressSource>(std::make_shared<SystemInterfaceLister>(), resolveOwnHostName,
                                                 [] { return get_local_address(); });
}

std::vector<InterfaceRecord> LoopbackAddressSource::allLocalIps() {
    return {{"lo", "127.0.0.1", std::string("127.255.255.255")}};
}

std::string LoopbackAddressSource::localIp() { return "127.0.0.1"; }

}  // namespace orva
