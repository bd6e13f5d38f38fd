#pragma once
// One direction of a meter's bulk pipe as the connection sees it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "link/bulk_pipe.hpp"
#include "link/bytes.hpp"

namespace orva {

class EndPoint {
public:
    virtual ~EndPoint() = default;
    virtual void write(std::span<const std::uint8_t> data, int timeoutMs) = 0;
    virtual Bytes read(std::size_t size, int timeoutMs) = 0;
    // The slice size of one write where the transport has one of its own (Windows); else none.
    virtual std::optional<std::size_t> get_buffer_size() const { return std::nullopt; }
};

// The adapter over a USB bulk pipe (libusb on Linux and macOS, or the simulation).
class UnixEncpoint : public EndPoint {
public:
    static constexpr int kWriteTimeoutMs = 1000;
    static constexpr int kRetryReadTimeoutMs = 3000;

    explicit UnixEncpoint(std::shared_ptr<BulkPipe> pipe, int address = 0)
        : pipe_(std::move(pipe)), address_(address) {}

    // One bulk OUT transfer with the fixed write time-out; the caller's time-out has no effect.
    // A transfer that sends less than asked is an error: a cut command must never look sent.
    void write(std::span<const std::uint8_t> data, int timeoutMs = 1000) override;
    // One packet of at most 64 bytes; a time-out is read once more with 3000 ms.
    Bytes read(std::size_t size, int timeoutMs = 1000) override;

    int address() const { return address_; }
    const std::shared_ptr<BulkPipe>& pipe() const { return pipe_; }

private:
    std::shared_ptr<BulkPipe> pipe_;
    int address_;
};

}  // namespace orva
