/*
 * Finds what the service needs from its surroundings: a port to listen on, a USB serial adapter,
 * its own location on disk and its settings. Port probes only show that a port was free a moment
 * ago, so startOnFreePort joins the search to the real bind and repeats both when the port is lost
 * in between. The adapter search compares ids read from sysfs, and the path functions all start
 * from the resolved path of the running program. Probes, sleeps and listers are passed in, so
 * callers can replace them.
 */
#include "core/helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/build_params.hpp"

namespace orva {
namespace {

// Binds and listens for real, then closes the socket, so the answer holds only for that moment.
// The caller must keep the port within 16 bits, as the cast would cut off the rest.
bool canListen(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here; past this point a last non-blank character is sure to exist.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<int> readHexFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    // Extraction skips blanks and stops at the line end, so "0403\n" is read as "0403" and
    // returned as 1027. A missing or empty file gives no value, as does text that is not a
    // hexadecimal number or does not fit an int.
    if (!(in >> text)) return std::nullopt;
    try {
        return std::stoi(text, nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Pads with zeros so that ids compare as text: 1027 becomes "0403", not "403".
std::string hex4(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04x", value);
    return buffer;
}

std::string lower(std::string text) {
    // Characters go through unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool is_port_free(int port) {
    if (port < 0 || port > 65535) return false;
    // The first probe has closed its socket before the second one binds, so the two do not get in
    // each other's way.
    return canListen("0.0.0.0", port) && canListen("127.0.0.1", port);
}

void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort, std::ostream& out) {
    out << "Warning. " << defaultPort << " is unavailable using " << substitutePort << " instead." << std::endl;
}

int get_available_port(int start_port, std::ostream& notices, const std::vector<int>& skip, const PortProbe& isFree) {
    long port = start_port;
    while (port <= 65535) {
        const bool handedOut = std::find(skip.begin(), skip.end(), port) != skip.end();
        if (!handedOut && isFree(static_cast<int>(port))) {
            if (port != start_port)
                logDefaultPortUnavailable(std::to_string(start_port), std::to_string(port), notices);
            return static_cast<int>(port);
        }
        // With 80 taken the search goes on at 3000, 3001 and so on; with 8080 taken it goes on at
        // 8081. It does not wrap around, so free ports below the start are not tried.
        port = port < 3000 ? 3000 : port + 1;
    }
    throw std::runtime_error("No available ports found");
}

int get_available_port(int start_port) { return get_available_port(start_port, std::cout); }

PortTaken::PortTaken(int taken)
    : std::runtime_error("port " + std::to_string(taken) + " was taken by another program"), port(taken) {}

int startOnFreePort(const std::function<int(std::ostream& notices, const PortProbe& isFree)>& search,
                    const std::function<void(int port)>& start, std::ostream& notices, const PortProbe& isFree,
                    int attempts) {
    std::set<int> lost;
    // `search` has to ask this probe. If it returned a lost port again, the set would not grow and
    // the limit on attempts would not be reached.
    const PortProbe stillFree = [&](int port) { return !lost.contains(port) && isFree(port); };
    for (;;) {
        // Each round collects its notices apart, and they are passed on only after `start`
        // succeeds. A round that announced 8081 and then lost it leaves no trace in the output.
        std::ostringstream searchNotices;
        const int port = search(searchNotices, stillFree);
        try {
            start(port);
            notices << searchNotices.str() << std::flush;
            return port;
        } catch (const PortTaken&) {
            lost.insert(port);
            // Counts different lost ports: with 16 attempts, the sixteenth loss passes the
            // exception on to the caller.
            if (static_cast<int>(lost.size()) >= attempts) throw;
        }
    }
}

SysfsSerialPortLister::SysfsSerialPortLister(std::filesystem::path sysClassTty, std::filesystem::path devDir)
    : sysClassTty_(std::move(sysClassTty)), devDir_(std::move(devDir)) {}

std::vector<SerialPortInfo> SysfsSerialPortLister::list() {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysClassTty_, ec)) {
        const auto deviceLink = entry.path() / "device";
        if (!std::filesystem::exists(deviceLink, ec)) continue;  // virtual consoles
        SerialPortInfo info;
        info.device = (devDir_ / entry.path().filename()).string();
        // The USB ids sit on the USB device a few levels above the tty's own device.
        auto dir = std::filesystem::canonical(deviceLink, ec);
        // Works on the resolved path, since the parents of the link itself would lead through the
        // class folder and not the device tree. It looks at the device's folder and up to five
        // above it, and needs both id files in the same folder. When none is found the port is
        // still listed, with ids of 0.
        for (int level = 0; !ec && level < 6 && dir.has_relative_path(); ++level) {
            const auto vid = readHexFile(dir / "idVendor");
            const auto pid = readHexFile(dir / "idProduct");
            if (vid && pid) {
                info.vid = *vid;
                info.pid = *pid;
                break;
            }
            dir = dir.parent_path();
        }
        ports.push_back(info);
    }
    // Directory order is unspecified; sorting gives find_ftdi_port the same first match on each
    // run. The order is that of text, so ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<std::string> find_ftdi_port(SerialPortLister& lister, const std::string& vid, const std::string& pid,
                                          int retries, const SleepFunction& sleep) {
    const std::string wantedVid = lower(vid);
    const std::string wantedPid = lower(pid);
    // The ports are listed anew on each pass, so an adapter plugged in meanwhile is found. Three
    // passes sleep twice, 1 s in all, with no sleep after the last; with 0 retries nothing is
    // listed.
    for (int pass = 0; pass < retries; ++pass) {
        for (const auto& port : lister.list()) {
            // An id of 0 marks a port without USB ids, which must not match even a search for
            // "0000".
            if (port.vid == 0 || port.pid == 0) continue;
            if (hex4(port.vid) == wantedVid && hex4(port.pid) == wantedPid) return port.device;
        }
        if (pass + 1 < retries) sleep(std::chrono::milliseconds(500));
    }
    return std::nullopt;
}

bool isExecutableProgramPath(const std::filesystem::path& programPath) {
    // Only the file name counts, not its folders, and case matters. An empty path, which
    // executablePath gives on failure, passes as the shipped executable.
    return programPath.filename().string().find("test") == std::string::npos;
}

std::filesystem::path executablePath() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
}

bool is_running_as_executable() { return isExecutableProgramPath(executablePath()); }

std::filesystem::path getAssetsPath() {
    if (is_running_as_executable()) return executablePath().parent_path();
    return ORVA_SOURCE_ASSETS_DIR;
}

std::filesystem::path getExecutedPath() {
    const auto exe = executablePath();
    // In a macOS bundle, A.app/Contents/MacOS/program goes up three levels to A.app, the folder
    // buildRestartCommand expects as its bundle.
    if (buildParams().os.is(OsKind::Darwin) && is_running_as_executable())
        return exe.parent_path().parent_path().parent_path();
    return exe;
}

std::string get_env_variable(const std::string& name, const std::filesystem::path& environmentFile) {
    try {
        std::ifstream in(environmentFile);
        if (in) {
            // The equals sign is part of the prefix, so a search for PORT does not stop at
            // PORTAL=1.
            const std::string prefix = name + "=";
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind(prefix, 0) != 0) continue;
                const std::string rest = line.substr(prefix.size());
                // The first matching line decides: even an empty value is returned, without a look
                // at the process environment.
                return trim(rest.substr(0, rest.find('=')));
            }
        }
    } catch (const std::exception&) {
        // An unreadable file falls back to the process environment.
    }
    const char* value = std::getenv(name.c_str());
    // getenv returns null for an unset variable, and a string must not be built from null.
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace orva
