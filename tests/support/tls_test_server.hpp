#pragma once
// A TLS server on a loopback address for tests of TLS clients, on a thread of its own. Each
// accepted connection that completes its handshake becomes a session the test drives: send
// bytes, wait for bytes, see the client's close, close it. A silent server accepts TCP and never
// answers the handshake.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace orva::test {

using namespace std::chrono_literals;

class TlsTestSession {
public:
    virtual ~TlsTestSession() = default;
    virtual void send(const std::string& bytes) = 0;
    // Waits until `count` bytes have come (or the time is up), then takes and returns what came.
    virtual std::string receive(std::size_t count, std::chrono::milliseconds timeout = 5s) = 0;
    // Everything that comes within `wait`.
    virtual std::string receiveFor(std::chrono::milliseconds wait) = 0;
    // True once the client has closed its side (within the timeout).
    virtual bool waitClosedByClient(std::chrono::milliseconds timeout = 5s) = 0;
    // Ends the connection without a closing alert, as a vanishing server does.
    virtual void close() = 0;
    // The server name the client sent (SNI), empty without one.
    virtual std::string serverName() const = 0;
};

class TlsTestServer {
public:
    enum class Mode { tls, silent };

    TlsTestServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, Mode mode = Mode::tls,
                  const std::string& address = "127.0.0.1", int port = 0);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    int port() const;
    std::size_t accepted() const;          // TCP connections
    std::size_t failedHandshakes() const;  // handshakes that did not complete
    // The next session whose handshake completed, or null after the timeout.
    std::shared_ptr<TlsTestSession> waitSession(std::chrono::milliseconds timeout = 5s);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::test
