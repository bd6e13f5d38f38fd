#pragma once
// A WebSocket client for tests on loopback: its own io thread reads every frame into a queue, so
// a test waits for the next frame with a time-out, and learns how the server closed. Compiled
// once (websocket_test_client.cpp), so the tests that use it build no Beast of their own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orva::test {

struct Frame {
    std::string data;
    bool binary = false;
};

class WsTestClient {
public:
    struct Options {
        bool autoRead = true;            // false: never reads (a client that stops reading)
        int receiveBuffer = 0;           // > 0: shrinks the socket's receive buffer
        std::size_t largestMessage = 0;  // > 0: takes messages up to that size (else 16 MiB)
        // Runs between the connection and the opening handshake (clients that open at once).
        std::function<void()> beforeHandshake;
    };

    // Connects and completes the opening handshake. Throws when the connection or the handshake
    // fails.
    explicit WsTestClient(unsigned short port, bool autoRead = true, int receiveBuffer = 0)
        : WsTestClient(port, Options{autoRead, receiveBuffer, 0, {}}) {}
    WsTestClient(unsigned short port, const Options& options);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool send(const std::string& text, bool binary = false);

    // Closes with a close code, as a well-behaved client does.
    void closeWith(unsigned short code, const std::string& reason = {});

    std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // Waits until the server ended the connection; true when it did within `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // The close code and reason the server sent (0 when it sent none).
    std::pair<unsigned short, std::string> closeReason();
    std::size_t pending();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::test
