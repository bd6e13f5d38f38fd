#pragma once
// What the diagnostic bundle's system report reads of the machine, behind one interface so the
// report's form is tested on a fake. Each call may throw; the report decides what a failure costs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva {

struct OsIdentity {
    std::string system;   // "Linux"
    std::string release;  // the kernel's release
    std::string version;  // the kernel's version text
    std::string machine;  // "x86_64", "aarch64"
    std::string processor;
};

struct MemoryFigures {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    double usedPercent = 0;
    std::uint64_t swapTotalBytes = 0;
};

struct InterfaceAddressText {
    bool ipv6 = false;
    std::string text;
};

struct InterfaceStatistics {
    long speedMbps = 0;
    int mtu = 0;
    bool up = false;
};

struct NetworkInterfaceInfo {
    std::string name;
    std::vector<InterfaceAddressText> addresses;    // IPv4 and IPv6 only, in the system's order
    std::optional<InterfaceStatistics> statistics;  // none: the system has none for it
};

struct CpuFrequency {
    double currentMhz = 0;
    double minMhz = 0;
    double maxMhz = 0;
};

class SystemInfoProvider {
public:
    using Clock = std::chrono::system_clock;
    virtual ~SystemInfoProvider() = default;

    virtual Clock::time_point now() = 0;
    virtual OsIdentity os() = 0;
    virtual int executableBits() = 0;
    virtual MemoryFigures memory() = 0;
    virtual std::string localAddress() = 0;
    virtual std::vector<NetworkInterfaceInfo> interfaces() = 0;
    virtual std::optional<int> physicalCores() = 0;
    virtual int logicalCores() = 0;
    // Throws when the frequency cannot be read.
    virtual CpuFrequency frequency() = 0;
    // The load in percent over one second of measuring.
    virtual double cpuUsagePercent() = 0;
    virtual Clock::time_point bootTime() = 0;
    virtual std::string executablePath() = 0;
};

// /proc, /sys and getifaddrs.
class LinuxSystemInfo : public SystemInfoProvider {
public:
    struct Roots {
        std::string proc = "/proc";
        std::string sys = "/sys";
    };
    LinuxSystemInfo();
    explicit LinuxSystemInfo(Roots roots);

    Clock::time_point now() override;
    OsIdentity os() override;
    int executableBits() override;
    MemoryFigures memory() override;
    std::string localAddress() override;
    std::vector<NetworkInterfaceInfo> interfaces() override;
    std::optional<int> physicalCores() override;
    int logicalCores() override;
    CpuFrequency frequency() override;
    double cpuUsagePercent() override;
    Clock::time_point bootTime() override;
    std::string executablePath() override;

private:
    Roots roots_;
};

}  // namespace orva
