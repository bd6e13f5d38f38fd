/*
 * Performs blocking bulk transfers through libusb and translates its error codes and byte counts
 * into PipeResult, leaving it to the caller to decide what a time-out or a short count means.
 */
#include "link/libusb_bulk_pipe.hpp"

#include <libusb.h>

#include <limits>

namespace orva {

LibusbBulkPipe::LibusbBulkPipe(libusb_device_handle* handle, unsigned char outEndpoint, unsigned char inEndpoint)
    : handle_(handle), out_(outEndpoint), in_(inEndpoint) {}

PipeStatus LibusbBulkPipe::statusOf(int err) {
    switch (err) {
        case LIBUSB_SUCCESS:
            return PipeStatus::ok;
        case LIBUSB_ERROR_TIMEOUT:
            return PipeStatus::timeout;
        case LIBUSB_ERROR_NO_DEVICE:
            return PipeStatus::noDevice;
        default:
            return PipeStatus::error;
    }
}

PipeResult LibusbBulkPipe::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    // libusb takes the length as an int, so a larger size would not survive the cast below.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {PipeStatus::error, 0};
    int sent = 0;
    // libusb uses one function for both directions and therefore wants a mutable pointer; an OUT
    // transfer only reads from it.
    const int err =
        libusb_bulk_transfer(handle_, out_, const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                             &sent, static_cast<unsigned int>(timeout.count()));
    // A time-out may still have sent part of the data; report both.
    return {statusOf(err), static_cast<std::size_t>(sent < 0 ? 0 : sent)};
}

PipeResult LibusbBulkPipe::readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    int got = 0;
    const int len = static_cast<int>(std::min<std::size_t>(buffer.size(), kPacketSize));
    const int err =
        libusb_bulk_transfer(handle_, in_, buffer.data(), len, &got, static_cast<unsigned int>(timeout.count()));
    // The device sent more than len bytes; the count is reported as 0 so that leftovers do not
    // pass for a packet.
    if (err == LIBUSB_ERROR_OVERFLOW) return {PipeStatus::error, 0};
    return {statusOf(err), static_cast<std::size_t>(got < 0 ? 0 : got)};
}

}  // namespace orva
