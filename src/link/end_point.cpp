/*
 * Adapts a bulk pipe's status results to exceptions, so that callers get either bytes or a throw:
 * Disconnected for a missing device, TransportTimeout for silence and TransportError for the rest.
 */
#include "link/end_point.hpp"

#include <array>
#include <string>

#include "link/exceptions.hpp"

namespace orva {

namespace {

[[noreturn]] void raise(PipeStatus status, const char* what) {
    switch (status) {
        case PipeStatus::noDevice:
            throw Disconnected();
        case PipeStatus::timeout:
            throw TransportTimeout();
        default:
            throw TransportError(std::string(what) + " failed");
    }
}

}  // namespace

void UnixEncpoint::write(std::span<const std::uint8_t> data, int /*timeoutMs*/) {
    const PipeResult r = pipe_->write(data, std::chrono::milliseconds(kWriteTimeoutMs));
    if (r.status != PipeStatus::ok) raise(r.status, "USB write");
    if (r.transferred != data.size()) {
        throw TransportError("USB write sent " + std::to_string(r.transferred) + " of " + std::to_string(data.size()) +
                             " bytes");
    }
}

Bytes UnixEncpoint::read(std::size_t /*size*/, int timeoutMs) {
    std::array<std::uint8_t, BulkPipe::kPacketSize> buf{};
    PipeResult r = pipe_->readPacket(buf, std::chrono::milliseconds(timeoutMs));
    // The retry adds to the caller's wait: with timeoutMs 1000, a silent pipe blocks for about
    // 4000 ms before raise throws.
    if (r.status == PipeStatus::timeout) {
        // A gone meter on the second try is still a gone meter.
        r = pipe_->readPacket(buf, std::chrono::milliseconds(kRetryReadTimeoutMs));
    }
    if (r.status != PipeStatus::ok) raise(r.status, "USB read");
    // The reported count is capped at the buffer size, so the copy cannot run past buf.
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(r.transferred, buf.size())));
}

}  // namespace orva
