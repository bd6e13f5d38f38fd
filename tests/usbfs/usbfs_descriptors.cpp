/*
 * Builds the byte image of a USB device's descriptors in one buffer: the device descriptor, then
 * the configuration with its interface and two bulk endpoints.
 */
#include "usbfs/usbfs_descriptors.hpp"

namespace orva::usbfs {

namespace {

// USB descriptors hold 16-bit fields low byte first, so 0x0200 goes out as 00 02 on a host of
// either byte order.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

constexpr std::uint8_t kDeviceType = 1, kConfigurationType = 2, kInterfaceType = 4, kEndpointType = 5;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kVendorClass = 0xFF;
// Configuration, interface and two endpoints: 32 bytes, without the 18-byte device descriptor. A
// descriptor added below must be counted here, or readers stop short of the end.
constexpr std::uint16_t kConfigurationTotal = 9 + 9 + 7 + 7;

void endpoint(Bytes& out, std::uint8_t address, std::uint16_t maxPacketSize) {
    out.insert(out.end(), {7, kEndpointType, address, kBulk});
    put16(out, maxPacketSize);
    out.push_back(0);  // bInterval
}

}  // namespace

Bytes meterDescriptors(const MeterDescriptorValues& v) {
    Bytes out;
    // Device: USB 2.0, class per interface, 64-byte control endpoint, one configuration.
    out.insert(out.end(), {18, kDeviceType});
    put16(out, 0x0200);
    out.insert(out.end(), {0, 0, 0, 64});
    put16(out, v.vendorId);
    put16(out, v.productId);
    put16(out, 0x0100);
    out.insert(out.end(), {0, 0, 0, 1});
    // Configuration: one interface, bus powered, 100 mA.
    out.insert(out.end(), {9, kConfigurationType});
    put16(out, kConfigurationTotal);
    // The last byte counts in steps of 2 mA: 50 means 100 mA.
    out.insert(out.end(), {1, v.configurationValue, 0, 0x80, 50});
    // Interface 0, alternate setting 0, two endpoints, vendor specific.
    out.insert(out.end(), {9, kInterfaceType, 0, 0, 2, kVendorClass, 0, 0, 0});
    endpoint(out, v.outEndpoint, v.maxPacketSize);
    endpoint(out, v.inEndpoint, v.maxPacketSize);
    return out;
}

}  // namespace orva::usbfs
