/*
 * Turns the kernel's text files, the interface list from getifaddrs and the processor count from
 * sysconf into the plain structs of the report's provider interface. The helpers at the top parse
 * the files, and the methods pick their figures out of the parsed result. A figure the report
 * cannot do without throws when it is unreadable, while a lesser one comes back as nullopt, zero
 * or an empty text. The two root paths are the only state, so calls read the machine afresh and
 * may come in any order.
 */
#include "web/system_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/operating_system.hpp"
#include "web/local_address.hpp"
#include "web/web_settings.hpp"

namespace orva {
namespace {

std::string readFirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    // An empty file fails here too, as getline finds nothing to read; a file whose first line is
    // blank gives an empty string.
    if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read " + file.string());
    return line;
}

// A missing file, text without a number and a number out of range all end as nullopt, since stoll
// reports the last two by throwing.
std::optional<long long> readNumber(const std::filesystem::path& file) {
    try {
        // Base 0 takes the notation from the text, so the decimal "1500" of an mtu file and the
        // hexadecimal "0x1003" of a flags file both parse.
        return std::stoll(readFirstLine(file), nullptr, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The last position exists because a first one was found: for " a b " they are 1 and 3, so
    // three characters are kept.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "key: value" lines of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> cpuInfoBlocks(const std::filesystem::path& file) {
    std::ifstream in(file);
    // Starting with one empty block keeps back() valid from the first line on.
    std::vector<std::map<std::string, std::string>> blocks(1);
    for (std::string line; std::getline(in, line);) {
        if (trimmed(line).empty()) {
            // Several blank lines in a row open only one new block.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The split is at the first colon, so a value may hold more of them. A key repeated within
        // a block keeps its last value.
        blocks.back()[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    // Drops the block opened by a trailing blank line. An unreadable file thus gives an empty
    // list, and the callers' loops find nothing.
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

// Counters that grow from boot on, in clock ticks; a load comes only from the difference of two
// readings.
struct CpuTimes {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

CpuTimes readCpuTimes(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string label;
    in >> label;
    // The first line, labelled plain "cpu", sums all processors. A file that cannot be opened
    // leaves the label empty and throws here as well.
    if (label != "cpu") throw std::runtime_error("cannot read " + stat.string());
    CpuTimes times;
    unsigned long long value = 0;
    // The guest times after the eighth field are already contained in the user and nice times, so
    // reading on would count them twice. A shorter line ends the loop at the next line's label.
    for (int field = 0; field < 8 && (in >> value); ++field) {
        times.total += value;
        if (field != 3 && field != 4) times.busy += value;  // idle and iowait are not busy
    }
    return times;
}

}  // namespace

LinuxSystemInfo::LinuxSystemInfo() : LinuxSystemInfo(Roots{"/proc", "/sys"}) {}
// Other roots redirect only the file reads; getifaddrs, sysconf and the system names still come
// from the running machine.
LinuxSystemInfo::LinuxSystemInfo(Roots roots) : roots_(std::move(roots)) {}

SystemInfoProvider::Clock::time_point LinuxSystemInfo::now() { return Clock::now(); }

OsIdentity LinuxSystemInfo::os() {
    const SystemNames names = runningSystemNames();
    OsIdentity os{names.system, names.release, names.version, names.machine, {}};
    for (const auto& block : cpuInfoBlocks(std::filesystem::path(roots_.proc) / "cpuinfo")) {
        // The key names differ between processor families. The first block with a non-empty match
        // wins, whichever key it is; without one the processor stays empty.
        for (const char* key : {"model name", "Processor", "Hardware"}) {
            if (auto found = block.find(key); found != block.end() && !found->second.empty()) {
                os.processor = found->second;
                return os;
            }
        }
    }
    return os;
}

// The pointer size of this program, not of the kernel: 8 bytes give 64.
int LinuxSystemInfo::executableBits() { return static_cast<int>(sizeof(void*) * 8); }

MemoryFigures LinuxSystemInfo::memory() {
    std::ifstream in(std::filesystem::path(roots_.proc) / "meminfo");
    std::map<std::string, std::uint64_t> kib;
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        // Takes the rest of the line, usually " kB", so lines without a unit are read just as
        // well.
        std::getline(in, unit);
        kib[key] = value;
    }
    // The keys keep their colon, as the stream splits at white space only. A total of zero is
    // refused because the percentage divides by it.
    if (!kib.contains("MemTotal:") || !kib.contains("MemAvailable:") || kib["MemTotal:"] == 0) {
        throw std::runtime_error("cannot read the memory figures");
    }
    MemoryFigures figures;
    figures.totalBytes = kib["MemTotal:"] * 1024;
    figures.availableBytes = kib["MemAvailable:"] * 1024;
    // With 16 GiB in total and 4 GiB available this gives 75.
    figures.usedPercent = 100.0 * static_cast<double>(figures.totalBytes - figures.availableBytes) /
                          static_cast<double>(figures.totalBytes);
    // A missing entry is created as 0 by the map, so it reads as no swap.
    figures.swapTotalBytes = kib["SwapTotal:"] * 1024;
    return figures;
}

std::string LinuxSystemInfo::localAddress() { return get_local_address(); }

std::vector<NetworkInterfaceInfo> LinuxSystemInfo::interfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) throw std::runtime_error(std::string("getifaddrs: ") + std::strerror(errno));
    std::vector<NetworkInterfaceInfo> list;
    // getifaddrs returns one entry per address, so a name comes up repeatedly and its addresses
    // are gathered under one item. The returned reference holds only until the next push_back, so
    // it must not outlive one round of the loop.
    auto entryOf = [&list](const std::string& name) -> NetworkInterfaceInfo& {
        for (auto& info : list) {
            if (info.name == name) return info;
        }
        list.push_back({name, {}, std::nullopt});
        return list.back();
    };
    for (const ifaddrs* at = head; at != nullptr; at = at->ifa_next) {
        if (at->ifa_name == nullptr) continue;
        // Made before the address is looked at, so an interface without one is still listed.
        auto& info = entryOf(at->ifa_name);
        if (at->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (at->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
            if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) info.addresses.push_back({false, text});
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
            if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) {
                std::string shown = text;
                // A link-local address is ambiguous without its interface, hence a form like
                // "fe80::1%eth0".
                if (v6->sin6_scope_id != 0) shown += "%" + info.name;
                info.addresses.push_back({true, shown});
            }
        }
    }
    ::freeifaddrs(head);
    const std::filesystem::path net = std::filesystem::path(roots_.sys) / "class" / "net";
    for (auto& info : list) {
        const auto dir = net / info.name;
        std::error_code ec;
        // With the error code a failed lookup does not throw; the interface just keeps no
        // statistics.
        if (!std::filesystem::exists(dir, ec)) continue;
        InterfaceStatistics stats;
        // Virtual links have no speed; the system then reports it unreadable or negative.
        stats.speedMbps = std::max(0LL, readNumber(dir / "speed").value_or(0));
        stats.mtu = static_cast<int>(readNumber(dir / "mtu").value_or(0));
        stats.up = (readNumber(dir / "flags").value_or(0) & IFF_UP) != 0;
        info.statistics = stats;
    }
    return list;
}

std::optional<int> LinuxSystemInfo::physicalCores() {
    // Hardware threads of one core share the same pair, so eight processors on four cores of one
    // package count as 4. The package belongs to the pair because core ids repeat between
    // packages.
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& block : cpuInfoBlocks(std::filesystem::path(roots_.proc) / "cpuinfo")) {
        const auto package = block.find("physical id");
        const auto core = block.find("core id");
        if (package != block.end() && core != block.end()) cores.emplace(package->second, core->second);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

int LinuxSystemInfo::logicalCores() {
    // Counts configured processors, including those offline; a failed call gives -1, which becomes
    // 1.
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? static_cast<int>(count) : 1;
}

CpuFrequency LinuxSystemInfo::frequency() {
    const auto dir = std::filesystem::path(roots_.sys) / "devices" / "system" / "cpu" / "cpu0" / "cpufreq";
    const auto current = readNumber(dir / "scaling_cur_freq");
    if (current) {
        // cpufreq files hold kHz: 2400000 becomes 2400 MHz. An unreadable limit is given as 0.
        return {static_cast<double>(*current) / 1000.0,
                static_cast<double>(readNumber(dir / "cpuinfo_min_freq").value_or(0)) / 1000.0,
                static_cast<double>(readNumber(dir / "cpuinfo_max_freq").value_or(0)) / 1000.0};
    }
    for (const auto& block : cpuInfoBlocks(std::filesystem::path(roots_.proc) / "cpuinfo")) {
        if (auto mhz = block.find("cpu MHz"); mhz != block.end()) return {std::stod(mhz->second), 0, 0};
    }
    throw std::runtime_error("no processor frequency");
}

double LinuxSystemInfo::cpuUsagePercent() {
    const auto stat = std::filesystem::path(roots_.proc) / "stat";
    const CpuTimes before = readCpuTimes(stat);
    // Blocks the calling thread for the whole second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const CpuTimes after = readCpuTimes(stat);
    const auto total = after.total - before.total;
    // Counters that did not move would make the division below one by zero. Otherwise 200 busy
    // ticks out of 800 give 25.
    if (total == 0) return 0;
    return 100.0 * static_cast<double>(after.busy - before.busy) / static_cast<double>(total);
}

SystemInfoProvider::Clock::time_point LinuxSystemInfo::bootTime() {
    std::ifstream in(std::filesystem::path(roots_.proc) / "stat");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 matches only at the line's start, and the number begins after the
        // six characters of "btime ".
        if (line.rfind("btime ", 0) == 0) return Clock::time_point(std::chrono::seconds(std::stoll(line.substr(6))));
    }
    throw std::runtime_error("no boot time");
}

std::string LinuxSystemInfo::executablePath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink(std::filesystem::path(roots_.proc) / "self" / "exe", ec);
    if (ec) throw std::runtime_error("cannot read the executable's path");
    return path.string();
}

}  // namespace orva
