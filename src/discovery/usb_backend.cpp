/*
 * Converts between a USB device's bus and address and its device node path, and picks the bulk
 * endpoint pair from a list of endpoint addresses. Unusable input gives an empty optional rather
 * than an exception.
 */
#include "discovery/usb_backend.hpp"

#include <charconv>
#include <cstdio>

namespace orva {

std::string UsbDeviceId::node() const {
    char text[40];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", bus, address);
    return text;
}

std::string UsbDeviceId::text() const { return std::to_string(bus) + "/" + std::to_string(address); }

namespace {

std::optional<int> parseComponent(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole component must be consumed, so "07a" is refused, while "007" gives 7.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<UsbDeviceId> UsbDeviceId::fromNode(const std::string& devname) {
    const std::string_view all(devname);
    const auto lastSlash = all.rfind('/');
    // A slash at position 0 leaves no room for a bus, and lastSlash - 1 would wrap round to a
    // search of the whole string.
    if (lastSlash == std::string_view::npos || lastSlash == 0) return std::nullopt;
    const auto busSlash = all.rfind('/', lastSlash - 1);
    if (busSlash == std::string_view::npos) return std::nullopt;
    // For "/dev/bus/usb/001/007" the slashes are at 12 and 16, so the bus is the three characters
    // from 13 and the address is what follows 16.
    auto bus = parseComponent(all.substr(busSlash + 1, lastSlash - busSlash - 1));
    auto address = parseComponent(all.substr(lastSlash + 1));
    if (!bus || !address) return std::nullopt;
    return UsbDeviceId{*bus, *address};
}

std::optional<BulkEndpointPair> chooseBulkEndpoints(const std::vector<std::uint8_t>& endpointAddresses) {
    std::optional<std::uint8_t> out;
    std::optional<std::uint8_t> in;
    for (auto address : endpointAddresses) {
        const bool isIn = (address & 0x80) != 0;
        // The first of each direction wins: 0x81, 0x02, 0x83 gives in 0x81 and out 0x02.
        if (isIn && !in) in = address;
        if (!isIn && !out) out = address;
    }
    if (!out || !in) return std::nullopt;
    return BulkEndpointPair{*out, *in};
}

}  // namespace orva
