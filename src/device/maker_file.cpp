/*
 * Writes and reads the fixed byte layout of the maker's files. downloadSetup() joins a generated
 * header to the setup read from a meter, while setupFile picks the name and device code out of
 * such bytes at fixed offsets. Two-byte numbers are stored low byte first in both directions.
 */
#include "device/maker_file.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/logger.hpp"
#include "link/connection_helper.hpp"

namespace orva {

namespace {

struct HeaderField {
    std::size_t offset;
    std::uint16_t setup;
    std::uint16_t weatherStation;
};

// Offsets 6 to 19 of the header; every other byte after the magic is zero.
constexpr HeaderField kHeaderFields[] = {
    {6, 26, 26},
    {8, 32, 32},  // the header's own length
    {10, 49, 0},
    {18, 0, 2},
};

}  // namespace

std::array<std::uint8_t, kMakerHeaderSize> makerFileHeader(MakerFileKind kind) {
    std::array<std::uint8_t, kMakerHeaderSize> header{};
    const char magic[] = "OrvaPC";
    // Six characters are copied, which leaves out the literal's closing zero.
    std::copy(magic, magic + 6, header.begin());
    for (const auto& field : kHeaderFields) {
        const std::uint16_t value = kind == MakerFileKind::setup ? field.setup : field.weatherStation;
        // The value 26 at offset 6 becomes the bytes 1A 00.
        header[field.offset] = static_cast<std::uint8_t>(value & 0xFF);
        header[field.offset + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return header;
}

std::optional<Bytes> downloadSetup(connectionHelper& meter) {
    try {
        const auto loaded = meter.loadSetup();
        if (!loaded) throw MeterError("setup could not be read");
        // Without this check the copy from begin() + 9 would start past the end; exactly 9 bytes
        // pass and give a file of just the header.
        if (loaded->size() < 9) throw MeterError("setup reply too short");
        const auto header = makerFileHeader(MakerFileKind::setup);
        Bytes file(header.begin(), header.end());
        file.insert(file.end(), loaded->begin() + 9, loaded->end());
        return file;
    } catch (const Disconnected&) {
        // A lost connection must reach the caller as such, so it is caught ahead of the general
        // handler that turns errors into an empty result.
        throw;
    } catch (const std::exception& e) {
        logger().error(std::string("Exception in method 'downloadSetup': ") + e.what());
        return std::nullopt;
    }
}

// Empty text means there is no usable name, while nullopt means the name is not UTF-8; the
// constructor accepts the first and throws on the second.
std::optional<std::string> setupFile::nameOf(const Bytes& bytes) {
    if (bytes.size() <= kNameOffset) return std::string();
    const auto begin = bytes.begin() + kNameOffset;
    const auto end = std::find(begin, bytes.end(), std::uint8_t{0});
    if (end == bytes.end()) return std::string();
    const std::string name(begin, end);
    if (!isValidUtf8(name)) return std::nullopt;
    return name;
}

std::optional<std::uint16_t> setupFile::deviceCodeOf(const Bytes& bytes) {
    if (bytes.size() < kDeviceCodeOffset + 2) return std::nullopt;
    // The bytes 6B 02 give 107 + 2 x 256 = 619.
    return static_cast<std::uint16_t>(bytes[kDeviceCodeOffset] | (bytes[kDeviceCodeOffset + 1] << 8));
}

setupFile::setupFile(std::optional<Bytes> bytes) {
    if (!bytes) throw std::invalid_argument("Invalid bytes provided for setupFile");
    content_ = std::move(*bytes);
    auto name = nameOf(content_);
    if (!name) throw std::invalid_argument("the setup name is not valid UTF-8");
    name_ = std::move(*name);
}

}  // namespace orva
