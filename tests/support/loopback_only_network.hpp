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

// Moves the calling thread, and every thread and process it starts from then on, into a network
// namespace of its own, with loopback up and no other interface. Empty when done, else why not:
// a new namespace needs CAP_SYS_ADMIN (root, or a user namespace of one's own).
inline std::string enterLoopbackOnlyNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace of its own (unshare: ") + std::strerror(errno) +
               "); the shipped service runs only in one that has loopback alone, so run this as root";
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
