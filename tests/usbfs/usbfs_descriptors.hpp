#pragma once
// The descriptors a meter gives the USB host: one configuration with interface 0 and its bulk
// OUT and IN endpoints of 64 bytes, in the byte order of the bus (as sysfs "descriptors" holds them).

#include <cstdint>

#include "link/bytes.hpp"

namespace orva::usbfs {

struct MeterDescriptorValues {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0x0001;
    std::uint8_t configurationValue = 1;
    std::uint8_t outEndpoint = 0x01;
    std::uint8_t inEndpoint = 0x81;
    std::uint16_t maxPacketSize = 64;
};

// The device descriptor followed by the configuration descriptor with its interface and endpoints.
Bytes meterDescriptors(const MeterDescriptorValues& values);

}  // namespace orva::usbfs
