#pragma once
// The HTTP(S) JSON API: request envelopes answered with the response envelope or a streamed file.
// HTTP/1.1 connections stay open for further requests unless the client asks otherwise; file
// answers and failures end theirs. Io threads only read and write; actions run on worker threads:
// quick ones on a few shared threads, the others each on a thread of its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "serving/client_address.hpp"
#include "serving/request_limits.hpp"

namespace orva {

class ByteBudget;
class InterpretInterface;
class WorkerPool;

// What a file request is told, with 503, when the server sends as many file answers as it may.
inline constexpr const char* kFileAnswersBusyMessage =
    "The gateway is busy sending other files. Please try again in a moment.";

struct ClientCommunicationOptions {
    std::string bindAddress = "0.0.0.0";
    // Holds "cert.pem" and "key.pem"; TLS when both exist. Empty: the data directory's
    // "certificates" folder.
    std::filesystem::path certificateDir;
    // The largest body taken; a setup file upload is the largest legitimate request.
    std::size_t maxBodyBytes = kMaxRequestBytes;
    // The budget of request bytes in flight that bodies count against as requestHeldBytes counts
    // them, shared with the WebSocket server; none: one of this server's own, of
    // `inFlightBodyBytes`. A body that finds no room reads no further, and after `bodyRoomWait`
    // is answered 503.
    std::shared_ptr<ByteBudget> bodyBudget;
    std::size_t inFlightBodyBytes = kRequestBytesInFlight - kRelayBytesInFlight;
    std::chrono::milliseconds bodyRoomWait{10000};
    // The budget of unsent answer bytes that file answers count against, shared with the other
    // servers of the service; none: one of this server's own (makeAnswerBudget).
    std::shared_ptr<ByteBudget> answerBudget;
    // Places for connections. When all are taken, the connection that has done least (an idle
    // one first, then one still sending its head) is closed for a new one; only when every place
    // serves a request do further clients wait in the listen backlog.
    std::size_t maxConnections = 256;
    // Connections one address may hold at once (loopback, the web UI's road, excepted).
    std::size_t maxConnectionsPerAddress = 32;
    // File answers sent at once, in all and per client address (the one the token rule judges):
    // each holds its connection's place until its client has read it, so together they stay
    // well below `maxConnections`. When all are taken, a client that holds fewer than another
    // address gets a place from that address's answer left unread longest (for at least
    // `fileUnreadGrace`); otherwise, and beyond its own bound, a file request is answered 503.
    // 0 in all: three eighths of the places (their unsent bytes then fill three quarters of the
    // answer budget at most, see kFileAnswerUnsentBytes).
    std::size_t maxFileAnswers = 0;
    std::size_t maxFileAnswersPerAddress = 8;
    std::chrono::milliseconds fileUnreadGrace{2000};
    // A file answer whose producer has waited this long for room in the answer budget before
    // the first byte went out gives its place up: 503.
    std::chrono::milliseconds fileRoomGrace{15000};
    // A client that takes none of a file answer's writes for this long, counted while other
    // answers wait for room that its answer holds in the budget, is cut off.
    std::chrono::milliseconds fileHoldLimit{10000};
    // A connection that sends nothing this long after it was accepted is closed.
    std::chrono::milliseconds firstByteTimeout{2000};
    // From accept (TLS handshake included), or on a reused connection from the first byte of
    // the request, to the whole request head.
    std::chrono::milliseconds headTimeout{5000};
    // From the same start to the whole request read, its body included: bounds slow clients.
    std::chrono::milliseconds requestTimeout{30000};
    // A connection kept open after an answer is closed when no further request starts this long.
    std::chrono::milliseconds idleTimeout{10000};
    // Requests answered on one connection; the last of them is answered with "Connection: close".
    std::size_t maxRequestsPerConnection = 1000;
    // Each write of the answer: bounds clients that stop reading.
    std::chrono::milliseconds writeTimeout{60000};
    // How long a file answer waits between looks when no chunk is pending.
    std::chrono::milliseconds filePollInterval{2000};
    // A file answer whose producer adds nothing and marks no progress for this long is ended as
    // failed.
    std::chrono::milliseconds fileStallLimit{std::chrono::minutes(5)};
    // A file answer whose client takes nothing for this long while its producer waits for room is
    // given up: the producer stops and gives its meter back.
    std::chrono::milliseconds fileClientStallLimit = kFileClientStallLimit;
    // The threads that read and write; sessions run on strands of their own.
    std::size_t ioThreads = 2;
    // The threads that parse every request and run the quick ones (Action::quick), over all
    // connections; 0: one per core, at most 4. Every other request has a thread of `workers` to
    // itself.
    std::size_t quickThreads = 0;
    // Test seam: the address a socket peer is taken for.
    PeerAddressMapper peerAddress;
    // Called when a server thread dies; the default logs and ends the process with status 1.
    std::function<void(const std::string& reason)> onFatal;
};

class ClientCommunication {
public:
    ClientCommunication(int port, InterpretInterface& dispatcher, WorkerPool& workers,
                        ClientCommunicationOptions options = {});
    // Stops serving and joins its threads.
    ~ClientCommunication();
    ClientCommunication(const ClientCommunication&) = delete;
    ClientCommunication& operator=(const ClientCommunication&) = delete;

    // Binds the port (so start-up does not go on without the API) and starts the server
    // threads. Throws, after logging at error level, when the port or the certificates fail.
    void initialize();
    // Stops serving, as stopWithin does, and waits for every request still being handled to end.
    void stop();
    // Stops serving: a request still being handled is answered at once that the service stops
    // (503, the reason in words), since a meter may keep it for seconds; the io threads end.
    // Waits up to `bound` for the handling to end. False when some still runs: the server's
    // state then stays until it ends, for the destructor (which waits) or the process's end.
    bool stopWithin(std::chrono::milliseconds bound);

    // The bound port (useful when constructed with port 0).
    int port() const;
    bool usesTls() const;
    std::size_t activeConnections() const;

    struct Impl;  // opaque: keeps the networking headers out of this one

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva
