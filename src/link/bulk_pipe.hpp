#pragma once
// One USB bulk pipe to a meter: an OUT endpoint for commands, an IN endpoint for replies.
// libusb implements it for real meters; the simulation implements it for tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orva {

enum class PipeStatus { ok, timeout, noDevice, error };

struct PipeResult {
    PipeStatus status = PipeStatus::ok;
    std::size_t transferred = 0;
};

class BulkPipe {
public:
    static constexpr std::size_t kPacketSize = 64;

    virtual ~BulkPipe() = default;

    // Writes `data` on the OUT endpoint; `transferred` tells how much went out.
    virtual PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;

    // Reads one packet (at most buffer.size() bytes, normally 64) from the IN endpoint.
    // A zero-length packet is status ok with transferred 0.
    virtual PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

}  // namespace orva
