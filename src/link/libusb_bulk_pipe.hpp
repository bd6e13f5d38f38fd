#pragma once
// The real bulk pipe over libusb-1.0: one OUT and one IN endpoint of an opened device.

#include <memory>

#include "link/bulk_pipe.hpp"

struct libusb_device_handle;

namespace orva {

class LibusbBulkPipe : public BulkPipe {
public:
    // `handle` stays owned by the caller (the USB backend), which keeps it open while the pipe lives.
    LibusbBulkPipe(libusb_device_handle* handle, unsigned char outEndpoint, unsigned char inEndpoint);

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;

    // Maps a libusb error code to the pipe's statuses.
    static PipeStatus statusOf(int libusbError);

private:
    libusb_device_handle* handle_;
    unsigned char out_;
    unsigned char in_;
};

}  // namespace orva
