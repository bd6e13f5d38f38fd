#pragma once
// The discovery broadcast's one sending socket.

#include <mutex>
#include <string>

namespace orva {

class DatagramSender {
public:
    virtual ~DatagramSender() = default;
    // Makes the socket; throws when it cannot be made or configured.
    virtual void open() = 0;
    // One datagram to an IPv4 address; throws on failure (also when not open).
    virtual void send(const std::string& address, int port, const std::string& payload) = 0;
    // Closes the socket; nothing when none is open.
    virtual void close() = 0;
};

// An unbound IPv4 UDP socket with SO_BROADCAST and SO_REUSEADDR. Sending and closing are
// serialised, so no datagram goes to a socket being closed.
class UdpDatagramSender : public DatagramSender {
public:
    ~UdpDatagramSender() override;
    void open() override;
    void send(const std::string& address, int port, const std::string& payload) override;
    void close() override;

private:
    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace orva
