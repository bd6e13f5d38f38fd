#pragma once
// An HTTPS server on 127.0.0.1 for tests of outbound HTTPS: a test CA and a certificate for
// 127.0.0.1 made at start, and per path a status, a body, a redirect, an answer that stops
// after some bytes until released, or one that announces more bytes than it sends. Counts hits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orva::test {

struct StubRoute {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // With a 3xx status: the Location header.
    std::string location;
    // The body stops after this many bytes until release() (or the stub stops).
    std::optional<std::size_t> holdAfter;
    // Content-Length sent in place of the body's own, the connection closed after the body.
    std::optional<std::uint64_t> announcedLength;
};

class HttpsStub {
public:
    // Listens on an ephemeral port of 127.0.0.1; unknown paths answer 404.
    HttpsStub();
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // The test CA as a PEM file: the trust anchor for clients.
    const std::filesystem::path& caFile() const;

    void set(const std::string& path, StubRoute route);
    void set(const std::string& path, std::string body) { set(path, StubRoute{200, std::move(body), {}, {}, {}, {}}); }
    void remove(const std::string& path);
    // Requests for `path` so far.
    int hits(const std::string& path) const;
    // Connections accepted so far.
    int connections() const;
    // Lets every held answer go on, now and from now on.
    void release();
    // Closes the listener and every connection; later connections are refused.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::test
