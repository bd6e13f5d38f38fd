#pragma once
// Outbound HTTPS over libcurl for the update files: "https" only (redirects too), the server
// verified, TLS 1.2 or newer, every wait bounded, answers bounded in size.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace orva {

class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsClientOptions {
    // A certificate authority trusted besides the system's (a PEM file).
    std::optional<std::filesystem::path> extraTrustAnchor;
};

struct TextAnswer {
    long status = 0;
    std::string body;
};

inline constexpr std::size_t kMaxTextAnswerBytes = std::size_t{1} << 20;

struct DownloadLimits {
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    // The transfer ends once it stays below 1 byte/s for this long.
    std::chrono::milliseconds stallTime{std::chrono::seconds(60)};
    std::chrono::milliseconds connectTime{std::chrono::seconds(30)};
};

// Polled while a transfer runs; true ends it with an error.
using StopRequested = std::function<bool()>;

class HttpsClient {
public:
    explicit HttpsClient(HttpsClientOptions options = {});

    // GET of a text: the body whatever the status, at most kMaxTextAnswerBytes. `timeLimit`
    // bounds the connection and every wait for data. Throws HttpsError.
    TextAnswer getText(const std::string& url, std::chrono::milliseconds timeLimit,
                       const StopRequested& stop = {}) const;

    // GET streamed into the open file `fd`; only a 2xx answer is taken. Returns the bytes
    // written. Throws HttpsError (the file then holds a part of the body).
    std::uint64_t download(const std::string& url, int fd, const DownloadLimits& limits,
                           const StopRequested& stop = {}) const;

private:
    HttpsClientOptions options_;
};

// Whether the address is one the client fetches at all.
bool isHttpsAddress(const std::string& url);

}  // namespace orva
