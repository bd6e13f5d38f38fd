/*
 * Sends datagrams through one IPv4 UDP socket that is opened on demand and can be closed and
 * opened again. A single descriptor, -1 while closed, is the whole state, and one mutex guards
 * each use of it. System call failures become runtime errors carrying the errno text.
 */
#include "web/datagram_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orva {
namespace {

std::runtime_error systemError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

UdpDatagramSender::~UdpDatagramSender() { close(); }

void UdpDatagramSender::open() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw systemError("socket");
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        // Built before the close, which could overwrite errno.
        const auto error = systemError("setsockopt");
        ::close(fd);
        throw error;
    }
    fd_ = fd;
}

void UdpDatagramSender::send(const std::string& address, int port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    std::lock_guard lock(mutex_);
    if (fd_ < 0) throw std::runtime_error("the socket is closed");
    // MSG_DONTWAIT makes a full send buffer an error instead of a wait that would hold the mutex
    // and block close.
    const auto sent = ::sendto(fd_, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) throw systemError("sendto");
}

void UdpDatagramSender::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orva
