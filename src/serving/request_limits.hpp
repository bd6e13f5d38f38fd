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

// What parsing one request may build, counted as the heap takes it (the room of its lists
// included). Its tree takes several times its text: a setup upload about once, a list of long
// file paths three to four times, a list of short texts (the files page's file types, or its
// "select all, then ZIP" of a meter's root folder) five to thirteen times, a dense list of numbers
// eight times, a dense list of empty lists or objects sixteen to twenty-four times. The parse
// stops at this many bytes of tree per byte of text, and at most at kMaxRequestTreeBytes (checked
// before the login, so no client reaches a login check with more); a small request has room of
// its own whatever its shape.
inline constexpr std::size_t kTreeBytesPerRequestByte = 16;
inline constexpr std::size_t kMinRequestTreeBytes = 64 * 1024;
// A 1 MiB list of long file paths, with room to spare.
inline constexpr std::size_t kMaxRequestTreeBytes = 4u << 20;
inline constexpr std::size_t requestTreeBytes(std::size_t textBytes) {
    return std::min(kMaxRequestTreeBytes, std::max(kMinRequestTreeBytes, kTreeBytesPerRequestByte * textBytes));
}

// The most tree any JSON text becomes per byte of it (a list of one-element lists).
inline constexpr std::size_t kDensestTreeBytesPerTextByte = 24;
// The echo of a request is a copy of it only while its text is short (Request::kEchoLimit):
// this is the most such a copy takes.
inline constexpr std::size_t kEchoCopyBytes = 256 * 1024;

// What one request of `textBytes` holds while it is read, parsed and handled: its text, the tree
// it may become before the parse refuses it, and the copy its echo keeps. A request counts this
// against its servers' bound: its text as the text comes, the rest before it is parsed.
inline constexpr std::size_t requestHeldBytes(std::size_t textBytes) {
    const std::size_t densest = kDensestTreeBytesPerTextByte * textBytes;
    return textBytes + std::min(densest, requestTreeBytes(textBytes)) + std::min(densest, kEchoCopyBytes);
}

// The bytes of request bodies and messages that the service's servers read and handle at once,
// over all their clients, counted as requestHeldBytes counts them: a few of the largest requests,
// many of the usual small ones. The web UI's relay holds the text of the bodies it passes on, a
// part of them of its own; the API and the WebSocket server share the rest. One client address
// holds at most an eighth of either part at once, unless it holds nothing (then one body of any
// size); the loopback, where the relay's requests come from named by their browsers, holds no
// share of its own.
inline constexpr std::size_t kRequestBytesInFlight = 24u << 20;
inline constexpr std::size_t kRelayBytesInFlight = 8u << 20;
inline constexpr std::size_t kRequestBudgetSharesPerClient = 8;

// A body takes a first share of room as its head comes (this, or what came with the head, at
// most a head's size), and room for all it holds once that is read: a body that trickles holds
// little. Every connection of a server holding its first share still leaves room for the largest
// request (256 x 16 KiB against 16 MiB and 8 MiB), so bodies that wait for room never hold it
// all between them.
inline constexpr std::size_t kBodyFirstShare = 8 * 1024;
// The most one read of a body or a message brings.
inline constexpr std::size_t kBodyReadStep = 64 * 1024;
// A body is cut when it comes slower than this, counted from its head (the time it waits for room
// aside) after a grace: a client that trickles its body holds its room seconds, not the request
// limit.
inline constexpr std::size_t kMinBodyBytesPerSecond = 16 * 1024;
inline constexpr std::chrono::milliseconds kBodyPaceGrace{3000};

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
