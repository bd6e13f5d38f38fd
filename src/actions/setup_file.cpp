/*
 * Takes over a setup file's bytes and extracts the name once, at construction, while the device
 * code is decoded at each call.
 */
#include "actions/setup_file.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "link/bytes.hpp"

namespace orva {

setupFile::setupFile(std::vector<std::uint8_t> bytes) : content_(std::move(bytes)) {
    if (content_.empty()) throw std::invalid_argument("Invalid bytes provided for setupFile");
    // Strictly greater, so that &*begin refers to a real byte; a file of exactly 34 bytes keeps an
    // empty name.
    if (content_.size() > kNameOffset) {
        auto begin = content_.begin() + kNameOffset;
        auto end = std::find(begin, content_.end(), std::uint8_t{0});
        std::span<const std::uint8_t> name(&*begin, static_cast<std::size_t>(end - begin));
        if (!isValidUtf8(name)) throw std::invalid_argument("Invalid bytes provided for setupFile");
        name_ = latin1(name);
    }
}

std::optional<std::uint16_t> setupFile::deviceCode() const {
    // Both bytes must exist, so the shortest file with a code has 66 bytes. Bytes 0x34, 0x12 give
    // 0x1234.
    if (content_.size() < kDeviceCodeOffset + 2) return std::nullopt;
    return static_cast<std::uint16_t>(content_[kDeviceCodeOffset] |
                                      (content_[kDeviceCodeOffset + 1] << 8));
}

}  // namespace orva
