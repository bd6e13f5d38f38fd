/*
 * Builds the system report from a fake provider with fixed figures, splits the text into lines and
 * looks for whole lines in it. Switches on the fake make single sources fail, which separates
 * failures that cost one part of the report from one that replaces it all with a short fallback.
 * The uptime format is also checked directly from seconds.
 */
#include "web/system_report.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace orva {
namespace {

using namespace std::chrono_literals;

// Stands in for the machine. A test changes the public fields between reports, and each fail
// switch makes its call throw, which is how the report learns that a source is missing.
class FakeSystem : public SystemInfoProvider {
public:
    Clock::time_point at = Clock::from_time_t(1700000000);
    bool failMemory = false;
    bool failNetwork = false;
    bool withFrequency = true;
    std::optional<int> physical = 4;
    // That is 93784.6 seconds: one day of 86400 leaves 7384.6, shown as 2:03:04. The fraction is
    // dropped, since rounding would give 05.
    std::chrono::milliseconds uptime = 26h + 3min + 4600ms;

    Clock::time_point now() override { return at; }
    OsIdentity os() override { return {"Linux", "6.1.0", "#1 SMP", "aarch64", ""}; }
    int executableBits() override { return 64; }
    MemoryFigures memory() override {
        if (failMemory) throw std::runtime_error("no /proc/meminfo");
        // The sizes are bytes and the report divides by 1024 three times: 8589934592 becomes 8.00
        // GB.
        return {8589934592ull, 4294967296ull, 37.5, 0};
    }
    std::string localAddress() override { return "10.0.0.2"; }
    std::vector<NetworkInterfaceInfo> interfaces() override {
        if (failNetwork) throw std::runtime_error("netlink down");
        // Covers an interface that is up, one without statistics and one that is down. The flag
        // before an address selects the IPv6 label.
        return {{"eth0", {{false, "10.0.0.2"}, {true, "fe80::1%eth0"}}, InterfaceStatistics{1000, 1500, true}},
                {"wg0", {{false, "10.9.0.1"}}, std::nullopt},
                {"lo", {{false, "127.0.0.1"}}, InterfaceStatistics{0, 65536, false}}};
    }
    std::optional<int> physicalCores() override { return physical; }
    int logicalCores() override { return 8; }
    CpuFrequency frequency() override {
        if (!withFrequency) throw std::runtime_error("no cpufreq");
        return {1200, 600, 1800.5};
    }
    double cpuUsagePercent() override { return 40; }
    // Derived from the fake's own clock, so the reported uptime does not depend on when the test
    // runs.
    Clock::time_point bootTime() override { return at - std::chrono::duration_cast<Clock::duration>(uptime); }
    std::string executablePath() override { return "/opt/orvalink/orvalink"; }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const BuildIdentity kBuild{"1.0.0", "C++20 (libstdc++)", "GCC 12", "Dec 26 2026 20:00:00"};

TEST(SystemReport, FiguresAndSectionsInTheirForm) {
    FakeSystem system;
    const auto lines = linesOf(systemReport(system, kBuild));
    ASSERT_GT(lines.size(), 40u);
    EXPECT_EQ(lines[0], "=== System Information ===");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].rfind("Date and Time: ", 0), 0u);
    EXPECT_EQ(lines[3], "Operating System: Linux 6.1.0 #1 SMP");
    EXPECT_EQ(lines[5], "Architecture: 64bit");
    for (const char* line :
         {"Total Memory: 8.00 GB", "Available Memory: 4.00 GB", "Memory Usage: 37.5%", "Swap Memory Total: 0.00 GB",
          "Local IP Address: 10.0.0.2", "Interface: eth0", "  IPv4 Address: 10.0.0.2", "  IPv6 Address: fe80::1%eth0",
          "  Speed: 1000 Mb/s", "  MTU: 1500", "  Status: Up", "  Status: Down",
          "=== Build Information ===", "Version: 1.0.0", "CPU Count (Physical): 4", "CPU Count (Logical): 8",
          "CPU Frequency: Current=1200.00MHz, Min=600.00MHz, Max=1800.50MHz", "CPU Usage: 40.0%",
          "System Uptime: 1 day, 2:03:04"}) {
        EXPECT_TRUE(has(lines, line)) << line;
    }
    // An interface without statistics ends after its addresses.
    const auto wg = std::find(lines.begin(), lines.end(), "Interface: wg0");
    // Must stop the test on failure, because the lines below step on from this iterator.
    ASSERT_NE(wg, lines.end());
    EXPECT_EQ(*(wg + 1), "  IPv4 Address: 10.9.0.1");
    EXPECT_EQ(*(wg + 2), "");
    EXPECT_EQ(*(wg + 3), "Interface: lo");
}

// A failed frequency drops its line, an unknown core count prints None and a failed network leaves
// an error line, while later sections still follow. Failed memory figures replace the entire
// report with six lines.
TEST(SystemReport, GuardedPartsAndTheFallback) {
    FakeSystem system;
    system.withFrequency = false;
    system.physical.reset();
    system.failNetwork = true;
    auto lines = linesOf(systemReport(system, kBuild));
    EXPECT_TRUE(has(lines, "CPU Count (Physical): None"));
    EXPECT_TRUE(has(lines, "Error retrieving network information: netlink down"));
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("CPU Frequency: ", 0), std::string::npos) << line;
    EXPECT_TRUE(has(lines, "=== Build Information ==="));

    system.failMemory = true;
    lines = linesOf(systemReport(system, kBuild));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Error collecting system information: no /proc/meminfo");
    EXPECT_EQ(lines[2], "Architecture: 64bit");
    EXPECT_EQ(lines[3], "Machine: aarch64");
    EXPECT_EQ(lines[5], "Executable Path: /opt/orvalink/orvalink");
}

TEST(SystemReport, Uptime) {
    // The day part appears from one full day on, with "day" for exactly one. Hours are not padded,
    // but minutes and seconds have two digits.
    const std::pair<long long, const char*> cases[] = {
        {0, "0:00:00"},
        {3599, "0:59:59"},
        {5 * 3600 + 7 * 60 + 9, "5:07:09"},
        {86400 + 2 * 3600 + 3 * 60 + 4, "1 day, 2:03:04"},
        {3 * 86400 + 5 * 3600 + 7 * 60 + 9, "3 days, 5:07:09"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(uptimeText(seconds), text);
}

}  // namespace
}  // namespace orva
