/*
 * Writes the diagnostic text line by line, asking the provider for each figure as its line comes
 * up. The full report is tried first; if an exception escapes it, its partial text is dropped and
 * a short fallback that opens with the error is built instead. Network and frequency failures are
 * caught inside the full report, so they cost only their own lines. The provider is shared by both
 * attempts, and the fallback asks it for the system names again.
 */
#include "web/system_report.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orva {
namespace {

constexpr double kGiB = 1073741824.0;

// A text longer than the buffer would be cut at 63 characters, not written past its end.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The unit is 2^30 bytes: 8589934592 bytes read "8.00 GB".
std::string gigabytes(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / kGiB, 2) + " GB"; }

std::string localTimeText(SystemInfoProvider::Clock::time_point at) {
    const std::time_t seconds = SystemInfoProvider::Clock::to_time_t(at);
    std::tm local{};
    // Fills the caller's struct in the machine's time zone; plain localtime would share one static
    // result between threads.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Ends every added line with a newline, so adding an empty string gives a blank line.
class Lines {
public:
    void add(const std::string& line) { text_ += line + "\n"; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Lines written before a failure stay, and the error line follows them. If the local address
// fails, the interfaces are not asked for at all.
void networkPart(Lines& out, SystemInfoProvider& info) {
    try {
        out.add("Local IP Address: " + info.localAddress());
        out.add("");
        for (const auto& iface : info.interfaces()) {
            out.add("");
            out.add("Interface: " + iface.name);
            for (const auto& address : iface.addresses) {
                out.add((address.ipv6 ? "  IPv6 Address: " : "  IPv4 Address: ") + address.text);
            }
            // Such an interface still shows its name and addresses.
            if (!iface.statistics) continue;
            out.add("  Speed: " + std::to_string(iface.statistics->speedMbps) + " Mb/s");
            out.add("  MTU: " + std::to_string(iface.statistics->mtu));
            out.add(std::string("  Status: ") + (iface.statistics->up ? "Up" : "Down"));
        }
    } catch (const std::exception& e) {
        out.add(std::string("Error retrieving network information: ") + e.what());
    }
}

// The order of calls is the order of the lines. A throw outside the network part and the frequency
// block abandons everything gathered so far.
std::string fullReport(SystemInfoProvider& info, const BuildIdentity& build) {
    Lines out;
    out.add("=== System Information ===");
    out.add("");
    out.add("Date and Time: " + localTimeText(info.now()));
    const OsIdentity os = info.os();
    out.add("Operating System: " + os.system + " " + os.release + " " + os.version);
    out.add("Machine: " + os.machine);
    out.add("Architecture: " + std::to_string(info.executableBits()) + "bit");
    out.add("System Type: 64-bit");
    out.add("Processor: " + os.processor);
    out.add("");
    out.add("=== Memory Information ===");
    const MemoryFigures memory = info.memory();
    out.add("Total Memory: " + gigabytes(memory.totalBytes));
    out.add("Available Memory: " + gigabytes(memory.availableBytes));
    out.add("Memory Usage: " + fixed(memory.usedPercent, 1) + "%");
    out.add("Swap Memory Total: " + gigabytes(memory.swapTotalBytes));
    out.add("");
    out.add("=== Network Information ===");
    networkPart(out, info);
    out.add("");
    out.add("=== Build Information ===");
    out.add("Version: " + build.version);
    out.add("Implementation: " + build.implementation);
    out.add("Compiler: " + build.compiler);
    out.add("Build: " + build.build);
    out.add("");
    out.add("=== System Metrics ===");
    const auto physical = info.physicalCores();
    // An unknown count is written as "None" and does not fail the report.
    out.add("CPU Count (Physical): " + (physical ? std::to_string(*physical) : std::string("None")));
    out.add("CPU Count (Logical): " + std::to_string(info.logicalCores()));
    // Without a frequency the line is simply left out, with no error text.
    try {
        const CpuFrequency f = info.frequency();
        out.add("CPU Frequency: Current=" + fixed(f.currentMhz, 2) + "MHz, Min=" + fixed(f.minMhz, 2) +
                "MHz, Max=" + fixed(f.maxMhz, 2) + "MHz");
    } catch (const std::exception&) {
    }
    // The provider measures for one second here, so the report takes at least that long with the
    // Linux one.
    out.add("CPU Usage: " + fixed(info.cpuUsagePercent(), 1) + "%");
    out.add("");
    const auto boot = info.bootTime();
    out.add("System Boot Time: " + localTimeText(boot));
    // The time is asked for anew, so the uptime includes the time spent measuring the load and
    // runs slightly past the date at the top. Fractions of a second are cut off.
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(info.now() - boot).count();
    out.add("System Uptime: " + uptimeText(up));
    return out.text();
}

std::string fallbackReport(const std::string& error, SystemInfoProvider& info, const BuildIdentity& build) {
    Lines out;
    out.add("Error collecting system information: " + error);
    // Outside the try block: if the names cannot be read either, the exception goes on to the
    // caller of systemReport.
    const OsIdentity os = info.os();
    out.add("Basic OS info: " + os.system + "-" + os.release + "-" + os.machine);
    try {
        out.add("Architecture: " + std::to_string(info.executableBits()) + "bit");
        out.add("Machine: " + os.machine);
        out.add("Build Version: " + build.version + " (" + build.build + ") [" + build.compiler + "]");
        // Comes last, so a failure to read the path keeps the lines above it.
        out.add("Executable Path: " + info.executablePath());
    } catch (const std::exception&) {
    }
    return out.text();
}

}  // namespace

BuildIdentity thisBuild(const std::string& version) {
    BuildIdentity build;
    build.version = version;
#if defined(_LIBCPP_VERSION)
    // Takes the two digits of the year from the language macro: 202002 / 100 is 2020, and % 100
    // leaves 20, giving "C++20".
    build.implementation = "C++" + std::to_string(__cplusplus / 100 % 100) + " (libc++)";
#else
    build.implementation = "C++" + std::to_string(__cplusplus / 100 % 100) + " (libstdc++)";
#endif
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be tested before GCC.
    build.compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
    build.compiler = "GCC " __VERSION__;
#else
    build.compiler = "unknown";
#endif
    // The moment this source file was compiled, which stays older if only other files are rebuilt.
    build.build = __DATE__ " " __TIME__;
    return build;
}

std::string systemReport(SystemInfoProvider& info, const BuildIdentity& build) {
    try {
        return fullReport(info, build);
    } catch (const std::exception& e) {
        return fallbackReport(e.what(), info, build);
    }
}

std::string uptimeText(long long seconds) {
    // A boot time later than the current clock gives a negative span, which is shown as "0:00:00".
    if (seconds < 0) seconds = 0;
    const long long days = seconds / 86400;
    const long long rest = seconds % 86400;
    char clock[32];
    // 93784 seconds are 1 day and a rest of 7384: 7384 / 3600 is 2, 123 % 60 is 3 and 7384 % 60 is
    // 4, so "1 day, 2:03:04". The hours are not padded.
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
    if (days == 0) return clock;
    return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

}  // namespace orva
