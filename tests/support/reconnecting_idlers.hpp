#pragma once
// Clients that take every place of a server they can get: connections that send nothing, each
// opened again as soon as the server closes it, while the object lives.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace orva::test {

class ReconnectingIdlers {
public:
    // `count` connections to 127.0.0.1:port, from the `sources` addresses that follow `firstSource`
    // (of 127.0.0.0/8, in host order) in turn.
    ReconnectingIdlers(int port, std::size_t count, std::uint32_t firstSource, std::uint32_t sources)
        : thread_([=](std::stop_token stop) { run(stop, port, count, firstSource, sources); }) {}

private:
    static void run(const std::stop_token& stop, int port, std::size_t count, std::uint32_t firstSource,
                    std::uint32_t sources) {
        std::vector<int> fds;
        const sockaddr_in to = loopbackAddress(port);
        std::uint32_t opened = 0;
        while (!stop.stop_requested()) {
            while (fds.size() < count) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                sockaddr_in from = loopbackAddress(0);
                from.sin_addr.s_addr = htonl(firstSource + opened++ % sources);
                (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
                (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                fds.push_back(fd);
            }
            std::vector<pollfd> polled;
            for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 50);
            for (std::size_t i = polled.size(); i-- > 0;) {
                if (polled[i].revents == 0) continue;
                char byte = 0;
                const ssize_t got = ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
                ::close(polled[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        for (const int fd : fds) ::close(fd);
    }
    std::jthread thread_;
};

}  // namespace orva::test
