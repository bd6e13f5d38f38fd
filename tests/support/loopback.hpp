#pragma once
// Plain sockets on 127.0.0.1 for tests that drive the servers from outside, and free ports for
// the servers they start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

namespace orva::test {

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A connected socket, or -1 when nothing accepts on the port.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port the kernel handed out as free a moment ago.
inline int ephemeralLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool loopbackPortBindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopbackAddress(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// `count` consecutive free ports for servers that a test starts a moment later; the first of
// them. A port of the kernel's ephemeral range can be taken meanwhile as the source port of any
// outgoing connection (tests running side by side make thousands), and the server then moves to
// the next port while its test knocks on the first. So the ports lie outside that range, and lock
// files reserve them against the other test processes for as long as this one runs. (The browser
// tests take theirs from 28000 up.)
inline int freeLoopbackPorts(int count) {
    int low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
    const int first = 10000;
    const int last = std::min(low - 1, 27999) - (count - 1);
    if (last - first < 1000) return ephemeralLoopbackPort();

    static std::mutex mutex;
    static std::vector<int> reservations;  // lock files held until the process ends
    const std::lock_guard lock(mutex);
    const auto folder = std::filesystem::temp_directory_path() / "orva-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto reserve = [&folder](int port) {
        const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && loopbackPortBindable(port)) return fd;
        ::close(fd);
        return -1;
    };
    std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = first + static_cast<int>(pick() % static_cast<unsigned>(last - first + 1));
        std::vector<int> held;
        for (int port = base; port < base + count; ++port) {
            const int fd = reserve(port);
            if (fd < 0) break;
            held.push_back(fd);
        }
        if (static_cast<int>(held.size()) == count) {
            reservations.insert(reservations.end(), held.begin(), held.end());
            return base;
        }
        for (const int fd : held) ::close(fd);
    }
    return ephemeralLoopbackPort();
}

inline int freeLoopbackPort() { return freeLoopbackPorts(1); }

}  // namespace orva::test
