/*
 * Wires the weather station to the running system. The port found through sysfs is traced back to
 * its USB device by resolving the tty's device link and climbing the directory tree, which gives
 * the identity the station later compares with unplugged devices. Nothing is looked up when the
 * options are built; the lookups run when the station calls them.
 */
#include "discovery/meteo_defaults.hpp"

#include <charconv>
#include <fstream>

#include "core/helpers.hpp"

namespace orva {

namespace {

// The whole first word must be a number: "12" gives 12, while "1-2" or an empty file gives
// nothing.
std::optional<int> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<UsbDeviceId> usbDeviceOfSerialPort(const std::string& port, const std::filesystem::path& sysRoot) {
    const std::string name = std::filesystem::path(port).filename().string();
    // These names would lead to a directory other than that of a tty.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::error_code ec;
    auto dir = std::filesystem::canonical(sysRoot / "class" / "tty" / name / "device", ec);
    if (ec) return std::nullopt;
    const auto root = std::filesystem::canonical(sysRoot, ec);
    if (ec) return std::nullopt;
    // Up from the interface to the whole USB device, which has its bus and address.
    for (int depth = 0; depth < 8 && dir != root && dir.has_parent_path(); ++depth, dir = dir.parent_path()) {
        const auto bus = readNumber(dir / "busnum");
        const auto address = readNumber(dir / "devnum");
        // The nearest directory with both files wins, so the adapter is found before any hub above
        // it.
        if (bus && address) return UsbDeviceId{*bus, *address};
    }
    return std::nullopt;
}

MeteoOptions defaultMeteoOptions(const std::filesystem::path& dataDir,
                                 std::function<void(const MeteoReport&)> publish) {
    MeteoOptions options;
    options.findPort = [] {
        SysfsSerialPortLister lister;
        return find_ftdi_port(lister);
    };
    options.adapterOf = [](const std::string& port) { return usbDeviceOfSerialPort(port); };
    // Made absolute now, so a later change of working directory does not move the file.
    options.dataFile = std::filesystem::absolute(dataDir) / "meteo.orv";
    options.publish = std::move(publish);
    return options;
}

}  // namespace orva
