/*
 * Asks a time server for its time over UDP and measures how far the local clock is from it. A
 * query splits the server text, resolves the host and tries its addresses in order; each attempt
 * sends a 48-byte request and polls for an answer. The request's stamp ties the steps together,
 * since a reply counts only when it repeats that stamp. One deadline covers all addresses, and an
 * address that stays silent until then ends the query instead of passing on to the next.
 */
#include "remote/current_time_ntp.hpp"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orva {

namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch.
constexpr std::int64_t kNtpToUnix = 2208988800LL;

// Reads exactly 8 bytes, so the span must hold at least that many; ntpReplyTime checks the reply's
// size before it cuts its slices.
std::uint64_t readBigEndian64(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

std::chrono::system_clock::time_point fromNtp(std::uint64_t stamp) {
    // The upper 32 bits are whole seconds. 2208988800 has its top bit set and maps to Unix time 0,
    // while 0 becomes 4294967296 and maps to 2085978496, in February 2036.
    std::int64_t seconds = static_cast<std::int64_t>(stamp >> 32);
    // Era 1 starts in February 2036; a stamp without its top bit lies there.
    if ((seconds & 0x80000000LL) == 0) seconds += 0x100000000LL;
    // The lower 32 bits count 1/2^32 seconds: 0x80000000 gives 500000000 ns. The product stays
    // below 2^62, so it cannot overflow.
    const auto fraction = static_cast<std::int64_t>(((stamp & 0xFFFFFFFFULL) * 1000000000ULL) >> 32);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds - kNtpToUnix) + std::chrono::nanoseconds(fraction)));
}

// Closes the descriptor on every way out of askAddress; -1 is also what ::socket returns on
// failure.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

NtpServerAddress NtpServerAddress::parse(const std::string& text) {
    NtpServerAddress a;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // "[::1]:124" has its bracket at 4, so the host is the 3 characters from 1 and the port
        // starts at 6. Without a closing bracket the rest of the text is the host.
        a.host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
            a.port = text.substr(close + 2);
        return a;
    }
    const auto colon = text.find(':');
    // Exactly one colon separates host and port; with two or more the text is a bare v6 address
    // and the default port stays.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        a.host = text.substr(0, colon);
        a.port = text.substr(colon + 1);
    } else {
        a.host = text;
    }
    return a;
}

NtpPacket ntpRequest(std::uint64_t transmit) {
    NtpPacket p{};
    p[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
    // Most significant byte first: byte 40 gets bits 56 to 63, byte 47 the lowest 8.
    for (int i = 0; i < 8; ++i) p[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
    return p;
}

std::uint64_t ntpRequestStamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() + kNtpToUnix);
    std::uint32_t fraction = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&fraction), sizeof fraction) != 1) {
        fraction = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // The mask lets the seconds wrap to 0 in 2036, as NTP's own do. Zero is then replaced by 1,
    // because a zero transmit time means that none was given.
    const std::uint64_t stamp = ((seconds & 0xFFFFFFFFULL) << 32) | fraction;
    return stamp == 0 ? 1 : stamp;
}

std::optional<std::chrono::system_clock::time_point> ntpReplyTime(std::span<const std::uint8_t> reply,
                                                                  std::uint64_t requestTransmit) {
    if (reply.size() < 48) return std::nullopt;
    // One byte holds three fields: 0x24 is leap 0, version 4, mode 4.
    const int leap = reply[0] >> 6;
    const int version = (reply[0] >> 3) & 7;
    const int mode = reply[0] & 7;
    const int stratum = reply[1];
    if (leap == 3 || (version != 3 && version != 4) || mode != 4 || stratum < 1 || stratum > 15) return std::nullopt;
    // A server copies the request's transmit time here, so a late reply to another query fails
    // this test.
    if (readBigEndian64(reply.subspan(24, 8)) != requestTransmit) return std::nullopt;
    const std::uint64_t transmit = readBigEndian64(reply.subspan(40, 8));
    if (transmit == 0) return std::nullopt;
    return fromNtp(transmit);
}

namespace {

// What one address of a server gave: its reply, nothing by the deadline, or a failure at once
// (no route, refused), after which the server's next address may still answer in time.
struct AddressOutcome {
    std::optional<NtpReply> reply;
    bool failedAtOnce = false;
};

AddressOutcome askAddress(const HostAddress& address, const std::string& server,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<std::chrono::system_clock::time_point()>& localClock) {
    const AddressOutcome failed{std::nullopt, true};
    Socket socket{::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    // Connected, so that only the server's own datagrams reach us.
    if (socket.fd < 0 || ::connect(socket.fd, address.get(), address.length) != 0) return failed;
    const std::uint64_t stamp = ntpRequestStamp();
    const NtpPacket request = ntpRequest(stamp);
    if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return failed;
    std::uint8_t reply[512];
    for (;;) {
        // Worked out anew each round, so rejected datagrams do not lengthen the wait. Rounding up
        // keeps a remaining 0.4 ms from counting as 0 and ending the wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        pollfd p{socket.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = ::recv(socket.fd, reply, sizeof reply, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return failed;  // refused: nothing listens there
        }
        const auto arrived = std::chrono::steady_clock::now();
        // The rounded-up poll can end just after the deadline, so the arrival time is checked too.
        if (arrived > deadline) return {};
        const auto time = ntpReplyTime({reply, static_cast<std::size_t>(got)}, stamp);
        if (!time) continue;  // not an answer to this request: wait for one that is
        // Positive when our clock is behind: server 12:00:05 against local 12:00:03 gives 2.0. The
        // reply's travel time is part of the value.
        const auto local = localClock ? localClock() : std::chrono::system_clock::now();
        return {NtpReply{server, *time, std::chrono::duration<double>(*time - local).count(), arrived}, false};
    }
}

}  // namespace

std::optional<NtpReply> queryNtpServer(const std::string& server, std::chrono::steady_clock::time_point deadline,
                                       const std::function<std::chrono::system_clock::time_point()>& localClock,
                                       const AddressLookup& lookup) {
    const NtpServerAddress address = NtpServerAddress::parse(server);
    std::vector<HostAddress> addresses;
    try {
        addresses = resolveHost(address.host, address.port, SOCK_DGRAM, lookup);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& a : addresses) {
        AddressOutcome outcome = askAddress(a, server, deadline, localClock);
        if (!outcome.failedAtOnce) return std::move(outcome.reply);
    }
    return std::nullopt;
}

}  // namespace orva
