#pragma once
// How large one request may be, on every road into the service, and what answers may hold.

#include <chrono>
#include <cstddef>

namespace orva {

// The largest request the service defines is a setup upload: a meter's setup file (a few KiB;
// 256 KiB would be a very large one) as base64 text inside the envelope. 1 MiB takes that with
// room to spare and keeps what one client can make the service hold small.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// A request held counts twice against the servers' bound: its text and its parsed form.
inline constexpr std::size_t kHeldBytesPerRequestByte = 2;

// The bytes of request bodies (or messages) a server reads and handles at once, over all its
// clients: eight of the largest requests.
inline constexpr std::size_t kRequestBytesInFlight = 16 * kMaxRequestBytes;

// The bytes of answers made but not yet written to their clients, over every client of the
// service's servers: what clients that do not read can make the service hold.
inline constexpr std::size_t kAnswerBytesInFlight = 16u << 20;

// A file answer whose client takes nothing for this long while its producer waits for room has
// been left: the producer stops.
inline constexpr std::chrono::minutes kFileClientStallLimit{10};

}  // namespace orva
