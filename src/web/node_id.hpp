#pragma once
// The machine's 48-bit node identifier for the discovery broadcast's serial.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orva {

using NodeId = std::array<std::uint8_t, 6>;

class NodeIdProvider {
public:
    virtual ~NodeIdProvider() = default;
    // A hardware address of one of the machine's interfaces; none when none is readable.
    virtual std::optional<NodeId> hardwareAddress() = 0;
};

// The first interface of /sys/class/net (by name; loopback and all-zero addresses left out).
class SysfsNodeIdProvider : public NodeIdProvider {
public:
    explicit SysfsNodeIdProvider(std::filesystem::path sysClassNet = "/sys/class/net");
    std::optional<NodeId> hardwareAddress() override;

private:
    std::filesystem::path root_;
};

// Six lower-case hexadecimal pairs joined by ":".
std::string nodeIdText(const NodeId& node);

// The hardware address, else a random value with the multicast bit set, drawn once per process.
// "unknown" with the warning "Could not get machine serial: ..." when anything fails.
std::string machineSerial(NodeIdProvider& provider);

}  // namespace orva
