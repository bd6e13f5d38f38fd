/*
 * Moves bytes between one meter and the USB library, and turns the library's result codes into
 * exceptions. When a call fails, the extended error decides: a gone device becomes Disconnected,
 * anything else is logged and thrown as TransportError. Reads share buffer_ without a lock here,
 * so reads on one device must not overlap.
 */
#include "link/windows_meter_usb_lib_device.hpp"

#include <limits>
#include <string>

#include "core/logger.hpp"
#include "link/exceptions.hpp"

namespace orva {

WindowsMeterUsbLibDevice::WindowsMeterUsbLibDevice(std::shared_ptr<MeterUsbLib> lib, unsigned int deviceNumber)
    : lib_(std::move(lib)), deviceNumber_(deviceNumber) {}

int WindowsMeterUsbLibDevice::write(std::span<const std::uint8_t> data, int /*timeoutMs*/) {
    // The library takes the count as an int, which a longer span would overflow.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw TransportError("Write failed with error code: too long");
    }
    const int count = static_cast<int>(data.size());
    const int dev = static_cast<int>(deviceNumber_);
    const int result = lib_->WriteData(data.data(), count, dev);
    if (result == 0) return count;
    const int code = lib_->GetExtendedError();
    if (code == MeterUsbLib::kDeviceGone) throw Disconnected();
    logger().error("Write failed with error code: " + std::to_string(code) + " on dev number " +
                   std::to_string(deviceNumber_));
    throw TransportError("Write failed with error code: " + std::to_string(result), code);
}

// The requested size is ignored, so the answer can be longer than asked for, up to kBufferSize.
// Each of the two tries gets the full time-out.
Bytes WindowsMeterUsbLibDevice::read(std::size_t /*size*/, int timeoutMs) {
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    const int dev = static_cast<int>(deviceNumber_);
    int counter = 0;
    int result = lib_->ReadData(buffer_.data(), kBufferSize, &counter, timeoutMs, dev);
    if (result != 0) {
        int code = lib_->GetExtendedError();
        if (code == MeterUsbLib::kDeviceGone) throw Disconnected();
        // A count left by the failed try must not pass for the second one's.
        counter = 0;
        result = lib_->ReadData(buffer_.data(), kBufferSize, &counter, timeoutMs, dev);
        if (result != 0) {
            code = lib_->GetExtendedError();
            if (code == MeterUsbLib::kDeviceGone) throw Disconnected();
            logger().error("Read failed with error code: " + std::to_string(code) + " on dev number " +
                           std::to_string(deviceNumber_));
            throw TransportError("Read failed with error code: " + std::to_string(result), code);
        }
    }
    // The count bounds the copy out of buffer_, so it is checked first. Zero is valid and gives
    // empty Bytes.
    if (counter < 0 || counter > kBufferSize) throw TransportError("Read failed with error code: bad count");
    return Bytes(buffer_.begin(), buffer_.begin() + counter);
}

}  // namespace orva
