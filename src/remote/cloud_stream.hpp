#pragma once
// The open connection of a cloud link as its data loop and relay see it, and its errors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace orva {

class CloudLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A receive or send found no progress within its time.
class CloudTimeout : public CloudLinkError {
public:
    using CloudLinkError::CloudLinkError;
};

// The TLS layer failed (a bad record, an alert from the service).
class CloudTlsError : public CloudLinkError {
public:
    using CloudLinkError::CloudLinkError;
};

// The service reset the connection.
class CloudResetError : public CloudLinkError {
public:
    using CloudLinkError::CloudLinkError;
};

// The link was closed on our side while the step waited.
class CloudClosed : public CloudLinkError {
public:
    using CloudLinkError::CloudLinkError;
};

class CloudStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~CloudStream() = default;

    // Some bytes, at most buffer.size(); 0 when the service has closed the connection. Waits
    // until `deadline`, or for the link's receive time-out without one.
    virtual std::size_t receive(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline = std::nullopt) = 0;
    // All of `data`, within the link's send time-out.
    virtual void send(std::span<const std::uint8_t> data) = 0;
    // False once the link has been closed for good.
    virtual bool running() const = 0;
};

}  // namespace orva
