#pragma once
// The machine's IPv4 addresses as the discovery broadcast announces them: one record per local
// non-loopback address with the broadcast address to send to.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva {

// One IPv4 address entry of one interface as the system lists it; either value may be missing.
struct InterfaceEntry {
    std::string name;
    std::optional<std::string> address;
    std::optional<std::string> broadcast;
    // Reading this entry failed: the text of the error (the entry is skipped with a warning).
    std::optional<std::string> error;
};

class InterfaceLister {
public:
    virtual ~InterfaceLister() = default;
    // The entries in the system's order; none when the system offers no interface list.
    // Throws for any other failure.
    virtual std::optional<std::vector<InterfaceEntry>> list() = 0;
};

// getifaddrs.
class SystemInterfaceLister : public InterfaceLister {
public:
    std::optional<std::vector<InterfaceEntry>> list() override;
};

// The IPv4 addresses the machine's own host name resolves to.
using HostAddressResolver = std::function<std::vector<std::string>()>;
std::vector<std::string> resolveOwnHostName();

struct InterfaceRecord {
    std::string interface;
    std::string address;
    std::optional<std::string> broadcast;  // none: 255.255.255.255
    bool operator==(const InterfaceRecord&) const = default;
};

// The records rendered for a log line: [('eth0', '10.0.0.2', '10.0.0.255'), ...].
std::string recordsText(const std::vector<InterfaceRecord>& records);

class LocalAddressSource {
public:
    virtual ~LocalAddressSource() = default;
    // The records of the machine's non-loopback IPv4 addresses, possibly none.
    virtual std::vector<InterfaceRecord> allLocalIps() = 0;
    // The primary address, or "127.0.0.1".
    virtual std::string localIp() = 0;
};

// The system's interface list, the host name's addresses when there is none, and the primary
// address when both fail.
class SystemAddressSource : public LocalAddressSource {
public:
    SystemAddressSource(std::shared_ptr<InterfaceLister> lister, HostAddressResolver resolver,
                        std::function<std::string()> primaryAddress);
    std::vector<InterfaceRecord> allLocalIps() override;
    std::string localIp() override;

private:
    std::shared_ptr<InterfaceLister> lister_;
    HostAddressResolver resolver_;
    std::function<std::string()> primaryAddress_;
};

// The system's sources of the running service.
std::shared_ptr<LocalAddressSource> systemAddressSource();

// Only the loopback network, its broadcast address 127.255.255.255: nothing leaves the machine.
class LoopbackAddressSource : public LocalAddressSource {
public:
    std::vector<InterfaceRecord> allLocalIps() override;
    std::string localIp() override;
};

}  // namespace orva
