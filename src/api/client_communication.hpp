#pragma once
// The HTTP(S) JSON API: one request envelope per connection, answered with the response
// envelope or a streamed file. Io threads only read and write; actions run on the worker pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/client_address.hpp"

namespace orva {

class InterpretInterface;
class WorkerPool;

struct ClientCommunicationOptions {
    std::string bindAddress = "0.0.0.0";
    // Holds "cert.pem" and "key.pem"; TLS when both exist. Empty: the data directory's
    // "certificates" folder.
    std::filesystem::path certificateDir;
    // The largest body taken; a setup file upload is the largest legitimate request.
    std::size_t maxBodyBytes = 16u * 1024 * 1024;
    // Connections served at once; further clients wait in the listen backlog.
    std::size_t maxConnections = 256;
    // From accept to the whole request read (TLS handshake included): bounds slow clients.
    std::chrono::milliseconds requestTimeout{30000};
    // Each write of the answer: bounds clients that stop reading.
    std::chrono::milliseconds writeTimeout{60000};
    // How long a file answer waits between looks when no chunk is pending.
    std::chrono::milliseconds filePollInterval{2000};
    // A file answer whose producer adds nothing for this long is ended as failed.
    std::chrono::milliseconds fileStallLimit{std::chrono::minutes(5)};
    std::size_t ioThreads = 1;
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
    void stop();

    // The bound port (useful when constructed with port 0).
    int port() const;
    bool usesTls() const;
    std::size_t activeConnections() const;

    struct Impl;  // opaque: keeps the networking headers out of this one

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva
