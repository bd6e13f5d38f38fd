#pragma once
// One NTP client query over a connected UDP socket, and the check of the reply: only a reply to
// our own request from a synchronised server counts.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "remote/host_addresses.hpp"

namespace orva {

struct NtpReply {
    std::string server;
    std::chrono::system_clock::time_point transmit;  // the server's time when it replied
    double offsetSeconds = 0.0;                      // transmit minus our clock on arrival
    std::chrono::steady_clock::time_point receivedAt;
};

// "host", "host:port", "[v6 address]" or "[v6 address]:port" (a bare v6 address also works).
struct NtpServerAddress {
    std::string host;
    std::string port = "123";
    static NtpServerAddress parse(const std::string& text);
};

using NtpPacket = std::array<std::uint8_t, 48>;

// A client request (version 3, mode 3) whose transmit time is `transmit` (never zero).
NtpPacket ntpRequest(std::uint64_t transmit);
// A transmit time of our own: the clock's seconds and random fraction bits, so a reply can only
// match when it answers this request.
std::uint64_t ntpRequestStamp();
// The reply's transmit time when it counts: 48 bytes or more, mode 4, version 3 or 4, stratum
// 1 to 15, leap indicator not 3, a non-zero transmit time and our request's transmit time as
// its origin.
std::optional<std::chrono::system_clock::time_point> ntpReplyTime(std::span<const std::uint8_t> reply,
                                                                  std::uint64_t requestTransmit);

// Asks one server; none when no counted reply came by `deadline` (name resolution included).
// An address that fails at once (no route, refused) gives way to the server's next address.
std::optional<NtpReply> queryNtpServer(const std::string& server, std::chrono::steady_clock::time_point deadline,
                                       const std::function<std::chrono::system_clock::time_point()>& localClock,
                                       const AddressLookup& lookup = {});

}  // namespace orva
