#pragma once
// A meter reached through the maker's closed USB library, and the adapter over it.

#include <memory>
#include <mutex>
#include <span>

#include "link/bytes.hpp"
#include "link/end_point.hpp"
#include "platform/meter_usb_lib.hpp"

namespace orva {

class WindowsMeterUsbLibDevice {
public:
    static constexpr int kBufferSize = 33554432;

    WindowsMeterUsbLibDevice(std::shared_ptr<MeterUsbLib> lib, unsigned int deviceNumber);

    // Hands the bytes to the library once; returns their count. A failed write is never repeated:
    // the library cannot tell whether part of it went out, and a command sent twice may act twice.
    int write(std::span<const std::uint8_t> data, int timeoutMs = 2000);
    // What the library delivered in one call; a failed read is tried once more.
    Bytes read(std::size_t size = kBufferSize, int timeoutMs = 1000);

    unsigned int device_number() const { return deviceNumber_; }
    unsigned int address() const { return deviceNumber_; }

private:
    std::shared_ptr<MeterUsbLib> lib_;
    unsigned int deviceNumber_;
    // One receive buffer per meter, made on first use, instead of 32 MiB per read.
    std::vector<unsigned char> buffer_;
};

class WindowsUSBEndpoint : public EndPoint {
public:
    WindowsUSBEndpoint(std::shared_ptr<WindowsMeterUsbLibDevice> device, bool isOut,
                       std::size_t size = WindowsMeterUsbLibDevice::kBufferSize)
        : device_(std::move(device)), bufferSize_(size) {
        (void)isOut;  // both directions go through the same device object
    }

    void write(std::span<const std::uint8_t> data, int timeoutMs = 2000) override { device_->write(data, timeoutMs); }
    Bytes read(std::size_t size = 4096, int timeoutMs = 2000) override { return device_->read(size, timeoutMs); }
    std::optional<std::size_t> get_buffer_size() const override { return bufferSize_; }

    const std::shared_ptr<WindowsMeterUsbLibDevice>& device() const { return device_; }

private:
    std::shared_ptr<WindowsMeterUsbLibDevice> device_;
    std::size_t bufferSize_;
};

}  // namespace orva
