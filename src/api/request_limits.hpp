#pragma once
// How large one request may be, on every road into the service, and what answers may hold.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace orva {

// The largest request the service defines is a setup upload: a meter's setup file (a few KiB;
// 256 KiB would be a very large one) as base64 text inside the envelope. 1 MiB takes that with
// room to spare and keeps what one client can make the service hold small.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// What parsing one request may build. Its tree takes several times its text: a setup upload
// about once, a list of long file paths two to three times, a list of short file names (the files
// page's "select all, then ZIP" of a meter's root folder) five to six times, a dense list of
// numbers eight times, a dense list of empty lists or objects twenty times. The parse stops at
// this many bytes of tree per byte of text (checked before the login, so no client reaches a
// login check with more), and a small request has room of its own whatever its shape.
inline constexpr std::size_t kTreeBytesPerRequestByte = 7;
inline constexpr std::size_t kMinRequestTreeBytes = 64 * 1024;
inline constexpr std::size_t requestTreeBytes(std::size_t textBytes) {
    return std::max(kMinRequestTreeBytes, kTreeBytesPerRequestByte * textBytes);
}

// A request held counts against the servers' bound with its text and the tree it may become.
inline constexpr std::size_t kHeldBytesPerRequestByte = 1 + kTreeBytesPerRequestByte;

// The bytes of request bodies (or messages) a server reads and handles at once, over all its
// clients, their trees included: three of the largest requests, many of the usual small ones.
inline constexpr std::size_t kRequestBytesInFlight = 3 * kHeldBytesPerRequestByte * kMaxRequestBytes;

// The bytes of answers made but not yet written to their clients, over every client of the
// service's servers: what clients that do not read can make the service hold. One client address
// holds at most this part of them at once.
inline constexpr std::size_t kAnswerBytesInFlight = 16u << 20;
inline constexpr std::size_t kAnswerBudgetSharesPerClient = 8;

// What one file answer holds made and not yet taken by the kernel: enough to keep a reading
// client's connection busy, and so little that the most file answers the API sends at once
// (three eighths of its 256 places) hold three quarters of the answer budget at most, and a
// newcomer finds room however many of them do not read.
inline constexpr std::size_t kFileAnswerUnsentBytes = 128u << 10;

// A file answer whose client takes nothing for this long while its producer waits for room has
// been left: the producer stops.
inline constexpr std::chrono::minutes kFileClientStallLimit{10};

}  // namespace orva
