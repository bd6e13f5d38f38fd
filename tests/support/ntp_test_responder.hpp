/*
 * One background thread handles requests in turn: it polls the socket, copies the current answer
 * settings under a lock and builds the reply from that copy. The constructor binds the socket and
 * learns its port before the thread starts; the destructor joins the thread before it closes the
 * socket. A test may change the settings between requests, and the request count includes those
 * left unanswered on purpose.
 */
#pragma once
// A UDP time server on 127.0.0.1 for tests: answers NTP client requests with a chosen time and
// header, late, malformed or not at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orva::test {

struct NtpAnswer {
    double offsetSeconds = 0.0;  // from the machine's clock
    int leap = 0;
    int version = 4;
    int mode = 4;
    int stratum = 2;
    enum class Origin { echo, other, zero } origin = Origin::echo;
    bool zeroTransmit = false;
    // Bytes sent: fewer than 48 cut the header short, more pad it with zeros.
    std::size_t length = 48;
    std::chrono::milliseconds delay{0};
    bool silent = false;
};

class NtpTestResponder {
public:
    explicit NtpTestResponder(NtpAnswer answer = {}) : answer_(answer) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The bind asked for port 0, so the kernel picked a free one, which is read back here.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NtpTestResponder() {
        // An idle serve() sees the flag within about 20 ms, but a reply being delayed is finished
        // first, so destruction can take that long.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    NtpTestResponder(const NtpTestResponder&) = delete;
    NtpTestResponder& operator=(const NtpTestResponder&) = delete;

    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::size_t requests() const { return requests_.load(); }
    void set(NtpAnswer answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }

    // An NTP time stamp of the machine's clock plus `offset` seconds.
    static std::uint64_t stampOf(double offset) {
        const double unix =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset;
        const double ntp = unix + 2208988800.0;
        const auto seconds = static_cast<std::uint64_t>(ntp);
        // A fraction of 0.5 becomes 0.5 * 2^32 = 0x80000000. A double of this size resolves about
        // half a microsecond.
        const auto fraction = static_cast<std::uint64_t>((ntp - static_cast<double>(seconds)) * 4294967296.0);
        return ((seconds & 0xFFFFFFFFULL) << 32) | (fraction & 0xFFFFFFFFULL);
    }

private:
    static void put64(std::uint8_t* at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t request[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Shorter datagrams are dropped uncounted; the copy from byte 40 below needs all 48.
            if (n < 48) continue;
            ++requests_;
            NtpAnswer a;
            {
                std::lock_guard lock(mutex_);
                a = answer_;
            }
            if (a.silent) continue;
            if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
            // Room for the whole header while its fields are written, whatever length was asked
            // for; the resize below cuts it.
            std::vector<std::uint8_t> reply(std::max<std::size_t>(a.length, 48), 0);
            // The defaults give 0 << 6 | 4 << 3 | 4 = 0x24.
            reply[0] = static_cast<std::uint8_t>((a.leap << 6) | (a.version << 3) | a.mode);
            reply[1] = static_cast<std::uint8_t>(a.stratum);
            // The client's transmit stamp returns as the origin stamp, by which a client matches a
            // reply to its request. Origin::zero leaves these bytes zero.
            if (a.origin == NtpAnswer::Origin::echo) std::memcpy(&reply[24], &request[40], 8);
            if (a.origin == NtpAnswer::Origin::other) put64(&reply[24], 0x0123456789ABCDEFULL);
            // Taken after the delay, so a late reply still carries the time of its sending.
            const std::uint64_t stamp = stampOf(a.offsetSeconds);
            put64(&reply[32], stamp);
            if (!a.zeroTransmit) put64(&reply[40], stamp);
            reply.resize(a.length);
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    NtpAnswer answer_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orva::test
