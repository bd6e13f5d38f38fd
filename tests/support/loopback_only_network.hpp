#pragma once
// A network of loopback alone for tests that start the shipped service, which announces itself
// on every interface and asks hosts outside: in it, nothing the test or the service sends leaves
// the machine.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace orva::test {

namespace detail {

inline bool writeProcFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace detail

// Moves the calling thread, and every thread and process it starts from then on, into a network
// namespace of its own, which has only loopback, still down. Empty when done, else why not, in
// one line. A new network namespace needs CAP_SYS_ADMIN; without it, a user namespace of one's
// own comes with it where the kernel lets users make one (as `unshare -r -n` does). The process
// keeps its own uid and gid there, so its files stay its own and the service it starts runs as
// the same user. Only a single-threaded process can make a user namespace.
inline std::string enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) == 0) return {};
    const std::string plain = std::strerror(errno);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return "no network namespace of its own (" + plain + ") nor a user namespace with one (" +
               std::strerror(errno) + "): run as root, or where the kernel lets users make user namespaces";
    if (!detail::writeProcFile("/proc/self/setgroups", "deny") ||
        !detail::writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !detail::writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        return std::string("the new user namespace's ids could not be mapped: ") + std::strerror(errno);
    return {};
}

// In the namespace entered above: brings loopback up and checks that no other interface is
// there. Empty when done, else what went wrong.
inline std::string bringUpLoopbackOnly() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket to bring loopback up: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int upError = errno;
    ::close(fd);
    if (!up) return std::string("loopback not brought up: ") + std::strerror(upError);
    // The kernel's list of this namespace's interfaces: two heading lines, then one each.
    std::ifstream interfaces("/proc/thread-self/net/dev");
    std::string line;
    for (int heading = 0; heading < 2 && std::getline(interfaces, line); ++heading) {
    }
    while (std::getline(interfaces, line)) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, 3, "lo:") != 0)
            return "the new network namespace holds more than loopback: " + line;
    }
    return {};
}

}  // namespace orva::test
