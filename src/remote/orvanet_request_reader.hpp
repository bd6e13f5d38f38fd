#pragma once
// Cuts the byte stream of a cloud link into requests. A request is a prefix (the text before
// its first "#", may be empty) and the commands that follow it; a command runs from "#" to its
// first ";" or to just before the next "#". Text after a command that does not start with "#"
// is the next request's prefix. A "#9,6,...,<n>;" command is followed by exactly n payload bytes,
// which may hold "#" and ";". Only whole commands leave the reader, so a request that arrives in
// pieces is relayed whole and two requests in one receive are two.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orva {

struct OrvaNetCommand {
    std::string text;     // from its "#" up to and with its ";"
    std::string payload;  // the announced bytes of a "#9,6," command, else empty
    bool operator==(const OrvaNetCommand&) const = default;
};

struct OrvaNetRequest {
    std::string prefix;  // as received, with its ";"
    std::vector<OrvaNetCommand> commands;

    // The prefix without one trailing ";".
    std::string framingPrefix() const;
    // Prefix, commands and payloads as they came.
    std::string text() const;
};

class OrvaNetRequestReader {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxPending = 65536;
    static constexpr std::size_t kMaxPayload = 1024 * 1024;

    explicit OrvaNetRequestReader(std::chrono::milliseconds payloadTimeout);

    void append(std::span<const std::uint8_t> bytes);
    // The next request whose commands are whole, or none until more bytes come. Throws
    // std::runtime_error for a payload length outside 0 to 1 MiB, text that is not UTF-8, or
    // more than kMaxPending bytes that hold no whole command.
    std::optional<OrvaNetRequest> next();
    // While a payload is still coming: when it must be complete.
    std::optional<Clock::time_point> payloadDeadline() const;
    // How many bytes the next receive may add.
    std::size_t room() const;

private:
    void startPayload(std::string command, std::size_t length);

    const std::chrono::milliseconds payloadTimeout_;
    std::string pending_;  // received bytes not yet part of a request
    bool open_ = false;    // a request's prefix has been read
    OrvaNetRequest current_;
    std::optional<OrvaNetCommand> payloadCommand_;  // a "#9,6," command waiting for its bytes
    std::size_t payloadLength_ = 0;
    Clock::time_point payloadDeadline_{};
};

}  // namespace orva
